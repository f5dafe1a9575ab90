// Time from the processor's time-stamp counter.
#include "Library/CpuLib.h"
#include "Library/DiagnosticsLib.h"

extern "C" {

UINT64 mTscFrequency = 0;

UINT64 TscMicroSecondDelay(UINT64 MicroSeconds) {
  const UINT64 target = AsmReadTsc() + (mTscFrequency * MicroSeconds) / 1'000'000;
  while (AsmReadTsc() <= target) CpuPause();
  return MicroSeconds;
}

}  // extern "C"
