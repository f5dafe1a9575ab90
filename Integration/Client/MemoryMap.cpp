// The firmware's memory map, read afresh for each question. U-Boot gives each pool
// allocation whole pages of its own, so an allocation of a rare type (ACPI reclaim)
// shows up as one page more, and a pool block's type can be read off its page.
#include "CheckContext.h"

namespace {

alignas(8) UINT8 mMap[32768];
constexpr UINT64 kPageSize = 4096;

// The map in mMap; FALSE when it cannot be read.
BOOLEAN ReadMemoryMap(EFI_BOOT_SERVICES *BootServices, UINTN *Size, UINTN *DescriptorSize) {
  UINTN key = 0;
  UINT32 version = 0;
  *Size = sizeof mMap;
  return (!EFI_ERROR(BootServices->GetMemoryMap(Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(mMap), &key,
                                                DescriptorSize, &version)) &&
          *DescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR))
             ? TRUE
             : FALSE;
}

}  // namespace

BOOLEAN MemoryTypeAt(EFI_BOOT_SERVICES *BootServices, UINT64 Address, EFI_MEMORY_TYPE *MemoryType) {
  UINTN size = 0, descriptorSize = 0;
  if (!ReadMemoryMap(BootServices, &size, &descriptorSize)) return FALSE;
  for (UINTN offset = 0; offset + descriptorSize <= size; offset += descriptorSize) {
    const auto *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(mMap + offset);
    if (Address >= d->PhysicalStart && Address - d->PhysicalStart < d->NumberOfPages * kPageSize) {
      *MemoryType = static_cast<EFI_MEMORY_TYPE>(d->Type);
      return TRUE;
    }
  }
  return FALSE;
}

UINT64 PagesOfMemoryType(EFI_BOOT_SERVICES *BootServices, EFI_MEMORY_TYPE MemoryType) {
  UINTN size = 0, descriptorSize = 0;
  if (!ReadMemoryMap(BootServices, &size, &descriptorSize)) return ~0ULL;
  UINT64 pages = 0;
  for (UINTN offset = 0; offset + descriptorSize <= size; offset += descriptorSize) {
    const auto *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(mMap + offset);
    if (d->Type == MemoryType) pages += d->NumberOfPages;
  }
  return pages;
}
