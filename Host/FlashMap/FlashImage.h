// The platform's SPI flash as the processor sees it: memory-mapped, read-only, placed
// at its real physical address when the host lets the simulator map there, else
// elsewhere with the device map's FlashBaseAddress rewritten to match.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Host/FlashMap/Scenario.h"

namespace sim {

class Platform;

// The image bytes a scenario describes: its binary file, or the regions and map it
// lists. Sets mapOffset to the map header's offset in the image, or SIZE_MAX for none.
std::vector<uint8_t> BuildFlashBytes(const FlashSpec &spec, const std::string &scenarioSource, uint64_t base,
                                     uint64_t &mapOffset);
// The offset of the first "RVMP" header with a valid checksum (else the first
// signature at all), or SIZE_MAX.
uint64_t FindMapHeader(const std::vector<uint8_t> &image);
uint64_t DefaultFlashBase(uint64_t size);

class FlashImage {
 public:
  FlashImage(Platform &p, const FlashSpec &spec, const std::string &scenarioSource);
  ~FlashImage();
  FlashImage(const FlashImage &) = delete;
  FlashImage &operator=(const FlashImage &) = delete;

  uint64_t intendedBase = 0;
  uint64_t base = 0;  // where it is mapped
  uint64_t size = 0;
  bool atRealAddress = false;
  bool mapRewritten = false;
  uint64_t mapAddress = 0;  // 0: the image holds no map
  uint64_t pcdValue = 0;
  const uint8_t *Data() const { return reinterpret_cast<const uint8_t *>(base); }

 private:
  // Maps the memory file of the last image built; false when the host refuses.
  bool MapCached(Platform &p, const FlashSpec &spec);
  // Records where the image landed and publishes the map's address.
  void Placed(Platform &p, const FlashSpec &spec, void *at, uint64_t bytes, bool real, uint64_t mapOffset);
  void *mapping_ = nullptr;
  std::string kept_;  // what it holds, when the mapping is the memory file's at its real address
};

}  // namespace sim
