// The SPI flash is shared with the PSP. The host takes it by the host side of
// Peterson's two-party algorithm on the PSP's semaphore words, then blocks SMIs in the
// FCH; release undoes both in reverse order. Acquire and release pair up and never
// nest: one saved SMI setting is kept.
#include "Library/CpuLib.h"
#include "Library/SpiFlashLib.h"

namespace {

constexpr UINT32 kCpuidExtendedSignatureLeaf = 0x80000001;
constexpr UINT32 kSignatureMask = 0x0FFF0F00;
constexpr UINT32 kPspBaseMask = 0xFFF00000;
constexpr UINT32 kPspBlockDefault = 0x13B10000;
constexpr UINT32 kPspBlockAlternate = 0x13E10000;
// Processors whose PSP block sits at the alternate SMN base, tested in this order.
constexpr UINT32 kAlternateBlockSignatures[] = {
    0x00870F00,  // family 17h, models 70h-7Fh
    0x00830F00,  // family 17h, models 30h-3Fh
    0x00A20F00,  // family 19h, models 20h-2Fh
};
constexpr UINT32 kSemaphoreSet = 1;
constexpr UINT32 kSemaphoreClear = 0;
constexpr UINT32 kTurnPsp = 1;

}  // namespace

extern "C" {

UINT32 mSavedSmiControl = 0;

BOOLEAN CpuSignatureMatches(UINT32 Signature) {
  CPUID_REGISTERS regs = {};
  regs.Eax = kCpuidExtendedSignatureLeaf;
  AsmCpuid(&regs);
  return ((regs.Eax & kSignatureMask) == Signature) ? TRUE : FALSE;
}

BOOLEAN FindPspMmioBase(UINT32 *Base) {
  *Base = 0;
  UINT32 block = kPspBlockDefault;
  for (UINT32 signature : kAlternateBlockSignatures) {
    if (CpuSignatureMatches(signature)) {
      block = kPspBlockAlternate;
      break;
    }
  }
  (VOID) MmioWrite32(SMN_INDEX, block + PSP_SMN_BASE_REGISTER_OFFSET);
  const UINT32 value = MmioRead32(SMN_DATA) & kPspBaseMask;
  if (value == 0) return FALSE;
  *Base = value;
  return TRUE;
}

EFI_STATUS AcquireFlashAccess(VOID) {
  UINT32 base;
  if (FindPspMmioBase(&base)) {
    (VOID) MmioWrite32(UINTN{base} + PSP_FLASH_SEMAPHORE_HOST_FLAG, kSemaphoreSet);
    (VOID) MmioWrite32(UINTN{base} + PSP_FLASH_SEMAPHORE_TURN, kTurnPsp);
    // The turn word is read only while the PSP wants the flash.
    while (MmioRead32(UINTN{base} + PSP_FLASH_SEMAPHORE_PSP_FLAG) == kSemaphoreSet &&
           MmioRead32(UINTN{base} + PSP_FLASH_SEMAPHORE_TURN) == kTurnPsp) {
    }
  }
  mSavedSmiControl = MmioRead32(FCH_SMI_CONTROL);
  (VOID) MmioWrite32(FCH_SMI_CONTROL, mSavedSmiControl | FCH_SMI_DISABLE);
  return EFI_SUCCESS;
}

EFI_STATUS ReleaseFlashAccess(VOID) {
  (VOID) MmioWrite32(FCH_SMI_CONTROL, mSavedSmiControl);
  UINT32 base;
  if (FindPspMmioBase(&base)) (VOID) MmioWrite32(UINTN{base} + PSP_FLASH_SEMAPHORE_HOST_FLAG, kSemaphoreClear);
  return EFI_SUCCESS;
}

}  // extern "C"
