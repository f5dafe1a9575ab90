/*
 * Read-modify-write and bit-field access to memory-mapped registers.
 */
#include "Library/CpuLib.h"
#include "Library/EnvironmentLib.h"

extern "C" {

UINT32 MmioOr32(UINTN Address, UINT32 OrData) {
  const UINT32 value = MmioRead32(Address) | OrData;
  return MmioWrite32(Address, value);
}

UINT8 MmioBitFieldRead8(UINTN Address, UINTN StartBit, UINTN EndBit) {
  const UINT32 value = MmioRead8(Address);
  const UINT32 width = static_cast<UINT32>(EndBit - StartBit + 1);
  // Both bit numbers are inclusive: bits 2 to 4 give width 3 and mask 0x7, so 0xB4 reads as 5.
  const UINT32 mask = (width >= 8) ? 0xFFU : ((1U << width) - 1U);
  return static_cast<UINT8>((value >> StartBit) & mask);
}

}  // extern "C"
