// The SMRAM descriptor HOB, written from the PI specification (volume 3): the SMRAM
// ranges of the platform, left in the HOB list for the SMM core and SMM drivers.
#pragma once

#include <stddef.h>

#include "Uefi/Types.h"

inline constexpr EFI_GUID gEfiSmmSmramMemoryGuid = MakeGuid("6DADF1D1-D4CC-4910-BB6E-82B1FD80FF3D");

struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;  // where the processor sees the range
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, CpuStart) == 8);
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 16);

// The HOB's data, EFI_SMRAM_HOB_DESCRIPTOR_BLOCK: the number of descriptors (UINT32),
// then the descriptors, aligned to 8.
struct EFI_SMRAM_HOB_DESCRIPTOR_BLOCK {
  UINT32 NumberOfSmmReservedRegions;
  EFI_SMRAM_DESCRIPTOR Descriptor[1];
};
static_assert(offsetof(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor) == 8);
