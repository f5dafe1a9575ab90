// Time from the processor's time-stamp counter. The frequency comes from the table an
// earlier driver published, or from the current P-state's frequency and divisor IDs,
// in which case this driver publishes the table for the drivers after it.
#include "Guid/TscFrequency.h"
#include "Library/CpuLib.h"
#include "Library/DiagnosticsLib.h"
#include "Library/EnvironmentLib.h"
#include "Library/UefiGlobals.h"

namespace {

constexpr UINT32 kPstateStatusMsr = 0xC0010063;
constexpr UINT64 kPstateStatusCurrentMask = 0x7;  // bits 2:0
constexpr UINT32 kPstateDefinitionMsr0 = 0xC0010064;
constexpr UINT64 kPstateFidMask = 0xFF;  // bits 7:0
constexpr unsigned kPstateDidShift = 8;
constexpr UINT64 kPstateDidMask = 0x3F;  // bits 13:8
constexpr UINT32 kMhzPerFid = 200;
constexpr UINT32 kRoundingMhz = 100;
constexpr UINT64 kHzPerMhz = 1'000'000;
constexpr UINT64 kMicroSecondsPerSecond = 1'000'000;

// The core frequency of the current P-state in MHz, rounded to the nearest 100 MHz
// (50 rounds up); FALSE when its divisor ID is 0 or the result is 0: readers of the
// frequency divide by it.
BOOLEAN CurrentPstateMhz(UINT32 *Mhz) {
  const UINT64 current = AsmReadMsr64(kPstateStatusMsr) & kPstateStatusCurrentMask;
  const UINT64 definition = AsmReadMsr64(kPstateDefinitionMsr0 + static_cast<UINT32>(current));
  const UINT32 fid = static_cast<UINT32>(definition & kPstateFidMask);
  const UINT32 did = static_cast<UINT32>((definition >> kPstateDidShift) & kPstateDidMask);
  if (did == 0) return FALSE;
  const UINT32 mhz = (fid * kMhzPerFid) / did;
  const UINT32 rounded = (mhz / kRoundingMhz) * kRoundingMhz;
  *Mhz = (mhz % kRoundingMhz >= kRoundingMhz / 2) ? rounded + kRoundingMhz : rounded;
  return *Mhz != 0 ? TRUE : FALSE;
}

}  // namespace

extern "C" {

UINT64 mTscFrequency = 0;

VOID InitializeTscFrequency(VOID) {
  VOID *published = nullptr;
  if (!EFI_ERROR(LookupConfigurationTable(&gTscFrequencyTableGuid, &published))) {
    mTscFrequency = *static_cast<const UINT64 *>(published);
    return;
  }

  auto *table = static_cast<UINT64 *>(AllocateBootPool(sizeof(UINT64)));
  UINT32 mhz = 0;
  if (!CurrentPstateMhz(&mhz)) {
    // No frequency to publish: mTscFrequency stays 0 and delays end at once.
    if (table != nullptr) (VOID) mBootServices->FreePool(table);
    return;
  }
  const UINT64 hz = static_cast<UINT64>(mhz) * kHzPerMhz;
  if (table == nullptr) {
    mTscFrequency = hz;
    return;
  }
  *table = hz;
  mTscFrequency = hz;
  // The computed value is used either way; a table the firmware did not take is
  // referenced by nobody and goes back.
  if (EFI_ERROR(mBootServices->InstallConfigurationTable(&gTscFrequencyTableGuid, table))) {
    (VOID) mBootServices->FreePool(table);
  }
}

UINT64 TscMicroSecondDelay(UINT64 MicroSeconds) {
  const UINT64 target = AsmReadTsc() + (mTscFrequency * MicroSeconds) / kMicroSecondsPerSecond;
  while (AsmReadTsc() <= target) CpuPause();
  return MicroSeconds;
}

}  // extern "C"
