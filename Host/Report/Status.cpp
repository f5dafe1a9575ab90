#include "Host/Report/Status.h"

#include <cstdio>
#include <cstring>

namespace sim {
namespace {

struct NamedStatus {
  uint64_t value;
  const char *name;
};

constexpr NamedStatus kStatuses[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_TIMEOUT, "EFI_TIMEOUT"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    {EFI_INVALID_LANGUAGE, "EFI_INVALID_LANGUAGE"},
    {EFI_NOT_AVAILABLE_YET, "EFI_NOT_AVAILABLE_YET"},
};

constexpr const char *kMemoryTypes[] = {
    "EfiReservedMemoryType",  "EfiLoaderCode",         "EfiLoaderData",       "EfiBootServicesCode",
    "EfiBootServicesData",    "EfiRuntimeServicesCode", "EfiRuntimeServicesData", "EfiConventionalMemory",
    "EfiUnusableMemory",      "EfiACPIReclaimMemory",  "EfiACPIMemoryNVS",    "EfiMemoryMappedIO",
    "EfiMemoryMappedIOPortSpace", "EfiPalCode",        "EfiPersistentMemory",
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Hex(uint64_t Value, int Digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return buf;
}

std::string StatusName(uint64_t Status) {
  for (const auto &s : kStatuses) {
    if (s.value == Status) return s.name;
  }
  return Hex(Status, 16);
}

std::optional<uint64_t> ParseStatus(const std::string &Text) {
  for (const auto &s : kStatuses) {
    if (Text == s.name) return s.value;
  }
  if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    uint64_t v = 0;
    for (size_t i = 2; i < Text.size(); ++i) {
      const int d = HexDigit(Text[i]);
      if (d < 0 || i > 17) return std::nullopt;
      v = (v << 4) | static_cast<uint64_t>(d);
    }
    return v;
  }
  return std::nullopt;
}

std::string MemoryTypeName(uint32_t Type) {
  return Type < std::size(kMemoryTypes) ? kMemoryTypes[Type] : Hex(Type);
}

std::string GuidText(const EFI_GUID &g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::optional<EFI_GUID> ParseGuid(const std::string &t) {
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  auto field = [&](size_t from, size_t count, uint64_t &out) {
    out = 0;
    for (size_t i = from; i < from + count; ++i) {
      const int d = HexDigit(t[i]);
      if (d < 0) return false;
      out = (out << 4) | static_cast<uint64_t>(d);
    }
    return true;
  };
  EFI_GUID g{};
  uint64_t v;
  if (!field(0, 8, v)) return std::nullopt;
  g.Data1 = static_cast<uint32_t>(v);
  if (!field(9, 4, v)) return std::nullopt;
  g.Data2 = static_cast<uint16_t>(v);
  if (!field(14, 4, v)) return std::nullopt;
  g.Data3 = static_cast<uint16_t>(v);
  const size_t pos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    if (!field(pos[i], 2, v)) return std::nullopt;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  return g;
}

std::string HexBytes(const void *Data, size_t Size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(Size * 2);
  const auto *p = static_cast<const uint8_t *>(Data);
  for (size_t i = 0; i < Size; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 0xF]);
  }
  return s;
}

}  // namespace sim
