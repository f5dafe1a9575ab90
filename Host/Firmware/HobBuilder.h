// Builds a HOB list the way the PEI phase leaves it: a hand-off info table first,
// then the HOBs given, then the end-of-list HOB.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "Uefi/Tables.h"

namespace sim {

class HobBuilder {
 public:
  HobBuilder();
  // A GUID-extension HOB: HobLength is 24 + the data, rounded up to 8 bytes with pad.
  void AddGuidHob(const EFI_GUID &name, const std::vector<uint8_t> &data, bool pad = true);
  void AddRaw(uint16_t type, const std::vector<uint8_t> &body);
  // The finished list's bytes, the end-of-list HOB last.
  std::vector<uint8_t> Finish() const;
  // Where the finished list was placed for the driver (address, size in bytes).
  void Placed(uint64_t address, uint64_t size) { placed_ = {address, size}; }
  std::pair<uint64_t, uint64_t> Span() const { return placed_; }

 private:
  std::vector<uint8_t> bytes_;
  std::pair<uint64_t, uint64_t> placed_{};
};

}  // namespace sim
