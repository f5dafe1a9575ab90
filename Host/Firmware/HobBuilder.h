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
  // The finished list; its storage lives as long as the builder.
  void *Finish();
  // Where the finished list lies (address, size in bytes).
  std::pair<uint64_t, uint64_t> Span() const {
    return {reinterpret_cast<uint64_t>(storage_.data()), storage_.size() * sizeof(uint64_t)};
  }

 private:
  std::vector<uint64_t> storage_;  // 8-byte aligned
  std::vector<uint8_t> bytes_;
};

}  // namespace sim
