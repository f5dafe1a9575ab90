// The UEFI memory map of the simulated platform, as GetMemoryMap hands it out: what
// the processor reaches, by type, sorted by address, in whole pages.
#pragma once

#include <cstdint>
#include <vector>

#include "Host/Firmware/Memory.h"
#include "Host/Memory/Arena.h"
#include "Uefi/Tables.h"

namespace sim {

// What the firmware reports with the map: descriptors 48 bytes apart (8 more than the
// structure, as firmware pads them to keep callers from assuming its size), version 1.
inline constexpr uint64_t kMemoryDescriptorSize = 48;
inline constexpr uint32_t kMemoryDescriptorVersion = 1;

// The arena is the firmware's boot-services data, but for the driver's live pool and
// pages, listed with their types; pages the driver placed at an address of its own
// likewise. The driver image is boot-services code. Memory-mapped flash and the device
// windows on the bus are MMIO; SMRAM is reserved. What none of these covers is not
// listed. The memory (Memory) gives the pool, pages and SMRAM; the layout the rest.
struct MemoryMapLayout {
  std::vector<MappedRange> arena;
  uint64_t driverBase = 0, driverSize = 0;
  std::vector<MappedRange> mmio;  // the device windows and memory-mapped flash
};
std::vector<EFI_MEMORY_DESCRIPTOR> BuildMemoryMap(const Memory &memory, const MemoryMapLayout &layout);
// Changes whenever an allocation or a free changes the map.
uint64_t MemoryMapKey(const Memory &memory);

}  // namespace sim
