// The variable store behind runtime GetVariable.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <string>
#include <vector>

#include "Uefi/Tables.h"

namespace sim {

struct Variable {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes = 0x7;  // non-volatile, boot-services and runtime access
  std::vector<uint8_t> data;
};

class Variables {
 public:
  void Set(Variable v);
  void Reserve(size_t count) { store_.reserve(count); }
  void Delete(const std::u16string &name, const EFI_GUID &guid);
  // The UEFI GetVariable contract; EFI_NOT_AVAILABLE_YET while services are not up.
  EFI_STATUS Get(const CHAR16 *name, const EFI_GUID *guid, uint32_t *attributes, UINTN *dataSize, void *data) const;
  bool available = true;

 private:
  using Key = std::u16string;  // the GUID's bytes, then the name
  static Key KeyOf(const std::u16string &name, const EFI_GUID &guid);
  std::unordered_map<Key, Variable> store_;
};

}  // namespace sim
