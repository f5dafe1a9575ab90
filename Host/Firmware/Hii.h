// The HII database and HII string protocol, from the UEFI specification (Human
// Interface Infrastructure): package lists registered by NewPackageList, their string
// packages parsed into per-language string tables, and the string services over them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Protocol/Hii.h"

namespace sim {

struct HiiStringPackage {
  std::string language;
  std::map<uint16_t, std::u16string> strings;  // IDs with a text
  uint16_t nextId = 1;                         // one past the last ID the package covers
};

struct HiiPackageList {
  EFI_GUID guid{};
  EFI_HANDLE driverHandle = nullptr;
  std::vector<uint8_t> raw;  // the list as handed in
  std::vector<HiiStringPackage> strings;
};

class HiiModel {
 public:
  HiiModel();
  EFI_HII_DATABASE_PROTOCOL database{};
  EFI_HII_STRING_PROTOCOL string{};

  // Parses and keeps a copy of the list; an empty error means success.
  EFI_HII_HANDLE Add(const uint8_t *list, EFI_HANDLE driverHandle, std::string &error);
  HiiPackageList *Find(EFI_HII_HANDLE handle);
  const std::vector<std::unique_ptr<HiiPackageList>> &Lists() const { return lists_; }

  // The string services' answers, without the service bookkeeping.
  EFI_STATUS GetText(EFI_HII_HANDLE handle, const std::string &language, uint16_t id, std::u16string &text);
  std::string Languages(EFI_HII_HANDLE handle);

  // Every SetString the driver made, in order, with its answer.
  struct StringSet {
    EFI_HII_HANDLE list;
    std::string language;
    uint16_t id;
    std::u16string text;
    uint64_t status;
  };
  std::vector<StringSet> sets;

 private:
  std::vector<std::unique_ptr<HiiPackageList>> lists_;
};

// Case-insensitive, as RFC 4646 language tags compare.
bool SameLanguage(const std::string &a, const std::string &b);
std::string Utf8(const std::u16string &text);

}  // namespace sim
