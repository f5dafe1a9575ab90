// Page totals per memory type, read from the firmware's memory map. U-Boot gives each
// pool allocation whole pages of its own, so an allocation of a rare type (ACPI
// reclaim) shows up here as one page more, and its release as one page less.
#include "CheckContext.h"

namespace {

alignas(8) UINT8 mMap[32768];

}  // namespace

UINT64 PagesOfMemoryType(EFI_BOOT_SERVICES *BootServices, EFI_MEMORY_TYPE MemoryType) {
  UINTN size = sizeof mMap, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  if (EFI_ERROR(BootServices->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(mMap), &key,
                                           &descriptorSize, &version)) ||
      descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    return ~0ULL;
  }
  UINT64 pages = 0;
  for (UINTN offset = 0; offset + descriptorSize <= size; offset += descriptorSize) {
    const auto *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(mMap + offset);
    if (d->Type == MemoryType) pages += d->NumberOfPages;
  }
  return pages;
}
