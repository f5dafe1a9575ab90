// The simulator's own reading of a flash device map, for reports and `dxe-sim
// flashmap`: bounded by the bytes available, and saying what is wrong with a map
// rather than stopping at the first problem.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Uefi/Types.h"

namespace sim {

struct MapEntryView {
  size_t at = 0;  // offset from the header
  EFI_GUID type{};
  std::array<uint8_t, 16> id{};
  uint64_t offset = 0, size = 0;
  uint32_t attributes = 0;
  bool ignored() const { return (attributes & 0x2) != 0; }
};

struct MapView {
  bool signatureOk = false;
  uint8_t sum = 0;  // of the 28 header bytes; 0 is a valid checksum
  uint32_t mapSize = 0, entriesOffset = 0, entrySize = 0;
  uint64_t flashBase = 0;
  std::vector<std::string> problems;  // geometry the lookups cannot walk
  std::vector<MapEntryView> entries;
  bool Usable() const { return signatureOk && sum == 0 && problems.empty(); }
};

MapView ParseMap(const uint8_t *header, size_t available);
// "volume", "version", "flash map id" or the GUID.
std::string RegionTypeName(const EFI_GUID &type);
// The first usable entry of a type (ignore bit clear); null when none.
const MapEntryView *FirstOfType(const MapView &map, const EFI_GUID &type);

}  // namespace sim
