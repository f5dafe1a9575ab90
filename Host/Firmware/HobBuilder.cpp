/*
 * Assembles a HOB list in one growing byte vector: the constructor puts the hand-off HOB first,
 * and each added HOB follows with an 8-byte header of type, length and four zero bytes. Finish
 * closes a copy, so the builder can still take more HOBs afterwards.
 */
#include "HobBuilder.h"

#include <cstring>

#include "Pi/Hob.h"

namespace sim {
namespace {

constexpr uint16_t kHandoffHobType = 0x0001;
constexpr uint16_t kHandoffHobLength = 56;

void Put16(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

// The length counts the header AddRaw writes, so the zeroed body is 56 - 8 = 48 bytes.
HobBuilder::HobBuilder() { AddRaw(kHandoffHobType, std::vector<uint8_t>(kHandoffHobLength - 8, 0)); }

void HobBuilder::AddRaw(uint16_t type, const std::vector<uint8_t> &body) {
  Put16(bytes_, type);
  Put16(bytes_, static_cast<uint16_t>(8 + body.size()));
  bytes_.insert(bytes_.end(), 4, 0);
  bytes_.insert(bytes_.end(), body.begin(), body.end());
}

void HobBuilder::AddGuidHob(const EFI_GUID &name, const std::vector<uint8_t> &data, bool pad) {
  const size_t length = sizeof(EFI_HOB_GUID_TYPE) + data.size();
  // With 5 data bytes the length is 24 + 5 = 29, rounded up to 32, and 3 zero bytes follow the
  // data.
  const size_t hobLength = pad ? (length + 7) & ~size_t{7} : length;
  Put16(bytes_, EFI_HOB_TYPE_GUID_EXTENSION);
  Put16(bytes_, static_cast<uint16_t>(hobLength));
  bytes_.insert(bytes_.end(), 4, 0);
  const auto *g = reinterpret_cast<const uint8_t *>(&name);
  bytes_.insert(bytes_.end(), g, g + 16);
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  bytes_.insert(bytes_.end(), hobLength - length, 0);
}

std::vector<uint8_t> HobBuilder::Finish() const {
  std::vector<uint8_t> list = bytes_;
  Put16(list, EFI_HOB_TYPE_END_OF_HOB_LIST);
  Put16(list, 8);
  list.insert(list.end(), 4, 0);
  return list;
}

}  // namespace sim
