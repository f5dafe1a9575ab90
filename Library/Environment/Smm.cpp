#include "Guid/SmramMemory.h"
#include "Library/EnvironmentLib.h"
#include "Library/UefiGlobals.h"

namespace {

EFI_SMRAM_DESCRIPTOR mSmramRanges[SMRAM_MAX_RANGES];

}  // namespace

extern "C" {

UINTN mSmramRangeCount = 0;

EFI_SMM_BASE2_PROTOCOL *LocateSmmBase2(VOID) {
  EFI_SMM_BASE2_PROTOCOL *smmBase = nullptr;
  if (EFI_ERROR(mBootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr,
                                              reinterpret_cast<VOID **>(&smmBase)))) {
    return nullptr;
  }
  return smmBase;
}

BOOLEAN IsInSmm(VOID) {
  EFI_SMM_BASE2_PROTOCOL *smmBase = LocateSmmBase2();
  if (smmBase == nullptr) return FALSE;
  BOOLEAN inSmm = FALSE;
  (VOID) smmBase->InSmm(smmBase, &inSmm);
  return inSmm;
}

VOID LearnSmramRanges(VOID) {
  mSmramRangeCount = 0;
  const VOID *hob = FindFirstGuidHob(&gEfiSmmSmramMemoryGuid);
  if (hob == nullptr) return;
  const ByteView block = GuidHobData(hob);
  if (!block.Has(0, sizeof(UINT32))) return;
  const UINT32 count = block.U32(offsetof(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, NumberOfSmmReservedRegions));
  if (count > SMRAM_MAX_RANGES ||
      !block.Has(offsetof(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor), count * sizeof(EFI_SMRAM_DESCRIPTOR))) {
    return;
  }
  CopyMem(mSmramRanges, block.Data() + offsetof(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor),
          count * sizeof(EFI_SMRAM_DESCRIPTOR));
  // A range reaching past the top of the address space has no end the place test can
  // compare with: such a HOB describes no SMRAM.
  for (UINT32 i = 0; i < count; ++i) {
    if (mSmramRanges[i].PhysicalSize > ~mSmramRanges[i].CpuStart) return;
  }
  mSmramRangeCount = count;
}

SMRAM_PLACE SmramPlace(UINT64 Address, UINT64 Length) {
  // ~Address is the room left up to the highest 64-bit value; a greater Length would wrap the end
  // around.
  if (mSmramRangeCount == 0 || Length > ~Address) return SmramPartly;
  const UINT64 end = Address + Length;
  for (UINTN i = 0; i < mSmramRangeCount; ++i) {
    const UINT64 base = mSmramRanges[i].CpuStart;
    const UINT64 rangeEnd = base + mSmramRanges[i].PhysicalSize;
    // The first range that overlaps decides. With base 0x1000 and size 0x1000, 0x800 bytes at
    // 0x1800 are inside, 0x801 bytes only partly.
    if (Address < rangeEnd && base < end) return (Address >= base && end <= rangeEnd) ? SmramInside : SmramPartly;
  }
  return SmramOutside;
}

}  // extern "C"
