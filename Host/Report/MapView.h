// The simulator's own reading of a flash device map, for reports, the boot manager and
// `dxe-sim flashmap`: bounded by the bytes available, and saying what is wrong with a
// map rather than stopping at the first problem.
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
  bool fits = false;  // its region lies inside the flash window: the lookups hand it out
  bool ignored() const { return (attributes & 0x2) != 0; }
};

// The flash window that bounds the map and its regions: from FlashBaseAddress to the top
// of the 16 MiB decode window that holds it, which must lie below 4 GiB (on the platform
// 0xFF000000 to 4 GiB). end is 0 when there is none.
struct FlashWindow {
  uint64_t base = 0, end = 0;
  explicit FlashWindow(uint64_t flashBase);
  // [address, address + length) inside the window, without wrapping.
  bool Holds(uint64_t address, uint64_t length) const;
};

// The map as the driver's lookups see it: they refuse a foreign signature, a header
// that does not sum to 0, an entries area that is not whole entries of at least 52
// bytes and a map that does not lie inside its flash window; everything else they
// walk, and they refuse each region that does not lie inside the window.
struct MapView {
  bool signatureOk = false;
  uint8_t sum = 0;  // of the 28 header bytes; 0 is a valid checksum
  uint32_t mapSize = 0, entriesOffset = 0, entrySize = 0;
  uint64_t flashBase = 0;
  std::vector<std::string> problems;  // what makes the lookups refuse the map
  bool outsideWindow = false;         // one of them: the map does not lie inside its window
  std::vector<std::string> warnings;  // what they walk although it lies outside the bytes available
  std::vector<MapEntryView> entries;  // those inside the bytes available
  size_t entriesPastEnd = 0;          // entries the driver walks beyond those bytes
  bool Usable() const { return signatureOk && sum == 0 && problems.empty(); }
  // What FlashMapCountEntries and FlashMapGetEntry answer for a map they refuse.
  const char *Refusal() const;
  // What FlashMapCountEntries answers: the entries without the ignore bit.
  size_t UsableEntries() const;
};

// header: the bytes at the processor address headerAddress (PcdFlashDeviceMapAddress).
MapView ParseMap(const uint8_t *header, size_t available, uint64_t headerAddress);
// "volume", "version", "flash map id" or the GUID.
std::string RegionTypeName(const EFI_GUID &type);
// Each entry's instance number among the usable entries of its type (1 for the
// first), 0 for an ignored entry: what FlashMapGetEntry's Instance selects.
std::vector<size_t> InstanceNumbers(const MapView &map);
// The first usable entry of a type (ignore bit clear); null when none.
const MapEntryView *FirstOfType(const MapView &map, const EFI_GUID &type);

}  // namespace sim
