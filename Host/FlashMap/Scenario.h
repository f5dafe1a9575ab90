// Scenario parts for the flash image and its device map.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Uefi/Types.h"

namespace sim {

struct FlashRegionSpec {
  EFI_GUID type{};
  std::array<uint8_t, 16> id{};
  uint64_t offset = 0, size = 0;
  uint32_t attributes = 0;
  std::vector<uint8_t> bytes;                    // contents from the region's start
  std::string volumeFile;                        // a firmware volume file, placed as `bytes`
  std::optional<uint16_t> volumeHeaderLength;    // writes a firmware volume header
  std::vector<std::string> versions;             // version strings 2, 3, 4 at 14, 39, 65
};

// How dxe-sim lays out the map; each field left unset takes the well-formed value.
struct FlashMapLayout {
  uint64_t offset = 0x1000;  // of the header in the flash image
  std::string signature = "RVMP";
  std::optional<uint32_t> mapSize, entriesOffset, entrySize;
  std::optional<uint64_t> flashBase;  // default: where the flash is mapped
  bool badChecksum = false;
};

struct FlashSpec {
  bool present = false;
  std::string imageFile;                 // a binary image; else built from regions
  std::optional<uint64_t> mapOffset;     // binary image: where its map lies (else searched)
  uint64_t size = 0x1000000;
  std::optional<uint64_t> base;          // default: the 4 GiB boundary minus the size
  FlashMapLayout map;
  bool buildMap = true;                  // built images: write a map
  std::vector<FlashRegionSpec> regions;
  std::optional<uint64_t> pcd;           // PcdFlashDeviceMapAddress; default: the map's address
};

}  // namespace sim
