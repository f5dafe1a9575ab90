// Names of status codes, memory types and GUIDs as the reports print them.
#pragma once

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

}  // namespace sim
