// What the SMM side of S3 support later checks against, taken once in SMM at start-up,
// before SMM ready-to-lock, from memory that code outside SMM can change later: SMRAM
// (the HOB list), system memory (the memory map) and the communication buffer (the
// region table). Each is kept in the image, in SMRAM, and never read again.
#include "Library/EnvironmentLib.h"
#include "Library/S3SupportLib.h"
#include "Library/UefiGlobals.h"

namespace {

// Maps merge into few runs (RAM below and above the MMIO hole, a few holes more); a
// table in a run past these is refused.
constexpr UINTN kMaxRuns = 16;
// The map's own pool may add descriptors to it between the two calls.
constexpr UINTN kMapSlack = 8 * sizeof(EFI_MEMORY_DESCRIPTOR);

struct MEMORY_RUN {
  UINT64 Base, End;
};
MEMORY_RUN mSystemMemory[kMaxRuns];
UINTN mSystemMemoryRuns = 0;

// Every type below EfiMemoryMappedIO is memory: reserved (SMRAM too), firmware, ACPI,
// free, or with errors. MMIO entries and what the map does not list are device space.
// Descriptors that meet are merged, so a table may span two.
VOID LearnSystemMemory(VOID) {
  EFI_BOOT_SERVICES *bs = mBootServices;
  UINTN size = 0, key, descriptorSize;
  UINT32 version;
  (VOID) bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version);
  size += kMapSlack;
  UINT8 *map = static_cast<UINT8 *>(AllocateBootPool(size));
  if (map == nullptr) return;
  UINTN runs = 0;
  if (!EFI_ERROR(
          bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map), &key, &descriptorSize, &version)) &&
      descriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
    for (UINTN at = 0; size - at >= descriptorSize && runs < kMaxRuns; at += descriptorSize) {
      const auto *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(map + at);
      if (d->Type >= EfiMemoryMappedIO) continue;
      if (runs == 0 || mSystemMemory[runs - 1].End != d->PhysicalStart) mSystemMemory[runs++].Base = d->PhysicalStart;
      mSystemMemory[runs - 1].End = d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE;
    }
  }
  mSystemMemoryRuns = runs;
  (VOID) bs->FreePool(map);
}

}  // namespace

extern "C" {

VOID TakeSmmSnapshot(VOID) {
  LearnSmramRanges();
  LearnSystemMemory();
  LockBoxTakeCommBuffer();
}

BOOLEAN SystemMemoryKnown(VOID) { return mSystemMemoryRuns != 0 ? TRUE : FALSE; }

BOOLEAN InSystemMemory(UINT64 Address, UINT64 Length) {
  for (UINTN i = 0; i < mSystemMemoryRuns; ++i) {
    const MEMORY_RUN &run = mSystemMemory[i];
    if (Address >= run.Base && Address < run.End && Length <= run.End - Address) return TRUE;
  }
  return FALSE;
}

}  // extern "C"
