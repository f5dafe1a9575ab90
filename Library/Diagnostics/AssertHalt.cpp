// The driver's only reaction to a condition that must never happen: the code and the
// marker 0xDEAD scroll across the post-code display until the machine is reset.
#include "Library/CpuLib.h"
#include "Library/DiagnosticsLib.h"

namespace {

constexpr UINT16 kPostCodePort = 0x80;
constexpr UINT16 kPostCodeMarkerPort = 0xE0;
constexpr UINT16 kHaltMarker = 0xDEAD;
constexpr UINT32 kHaltContinueLeaf = 0xBACCD00B;
constexpr UINT64 kDisplayStepMicroSeconds = 2'500'000;

constexpr UINT64 RotateLeft(UINT64 Value, unsigned Bits) { return (Value << Bits) | (Value >> (64 - Bits)); }

}  // namespace

extern "C" {

UINT16 QueryHaltContinue(UINT32 Code) {
  // A processor leaves SI alone; only an environment that intercepts CPUID answers.
  CPUID_REGISTERS regs = {kHaltContinueLeaf, 2, Code, 0, 0};
  AsmCpuid(&regs);
  return regs.Si;
}

BOOLEAN AssertHalt(UINT32 Code) {
  IoWrite16(kPostCodeMarkerPort, kHaltMarker);
  IoWrite32(kPostCodePort, Code);
  if (QueryHaltContinue(Code) != 0) return TRUE;

  // Bits 63:48 the marker, 47:16 the code: six 8-bit rotations and one of 16 make a
  // full turn, so every cycle shows the same six values.
  UINT64 pattern = 0xDEAD000000000000ULL | (static_cast<UINT64>(Code) << 16);
  for (;;) {
    for (int step = 0; step < 6; ++step) {
      pattern = RotateLeft(pattern, 8);
      IoWrite32(kPostCodePort, static_cast<UINT32>(pattern));
      (VOID) TscMicroSecondDelay(kDisplayStepMicroSeconds);
    }
    pattern = RotateLeft(pattern, 16);
  }
}

}  // extern "C"
