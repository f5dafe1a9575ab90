// The variable store behind runtime GetVariable.
#pragma once

#include <cstdint>
#include <map>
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
  void Delete(const std::u16string &name, const EFI_GUID &guid);
  // The UEFI GetVariable contract; EFI_NOT_AVAILABLE_YET while services are not up.
  EFI_STATUS Get(const CHAR16 *name, const EFI_GUID *guid, uint32_t *attributes, UINTN *dataSize, void *data) const;
  bool available = true;

 private:
  using Key = std::pair<std::u16string, std::string>;  // name, GUID bytes
  static Key KeyOf(const std::u16string &name, const EFI_GUID &guid);
  std::map<Key, Variable> store_;
};

}  // namespace sim
