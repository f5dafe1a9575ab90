// Names of status codes, memory types and GUIDs as the reports print them.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "Uefi/Tables.h"

namespace sim {

// "EFI_SUCCESS", or "0x…" for a value without a name.
std::string StatusName(uint64_t Status);
// The status for a name such as "EFI_NOT_FOUND" or a number.
std::optional<uint64_t> ParseStatus(const std::string &Text);
std::string MemoryTypeName(uint32_t Type);
// Upper-case registry form.
std::string GuidText(const EFI_GUID &Guid);
std::optional<EFI_GUID> ParseGuid(const std::string &Text);
std::string Hex(uint64_t Value, int Digits = 0);
std::string HexBytes(const void *Data, size_t Size);
inline bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// For the firmware databases' indexes by GUID.
struct GuidHash {
  size_t operator()(const EFI_GUID &g) const {
    uint64_t lo, hi;
    std::memcpy(&lo, &g, 8);
    std::memcpy(&hi, reinterpret_cast<const uint8_t *>(&g) + 8, 8);
    return static_cast<size_t>(lo * 0x9E3779B97F4A7C15ULL ^ hi);
  }
};
struct GuidEqual {
  bool operator()(const EFI_GUID &a, const EFI_GUID &b) const { return SameGuid(a, b); }
};

}  // namespace sim
