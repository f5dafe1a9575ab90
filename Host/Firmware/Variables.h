// The variable store behind runtime GetVariable.
#pragma once

#include <cstdint>
#include <list>
#include <string_view>
#include <unordered_map>
#include <string>
#include <vector>

#include "Host/Report/Status.h"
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
  // The scenario's variables, found in place: the scenario outlives the store.
  void Use(const std::vector<Variable> &variables);
  // A variable of the store's own, replacing any of that name and GUID.
  void Set(Variable v);
  void Delete(const std::u16string &name, const EFI_GUID &guid);
  // A variable to change in place, now the store's own; null when there is none.
  Variable *Writable(const std::u16string &name, const EFI_GUID &guid);
  // The UEFI GetVariable contract; EFI_NOT_AVAILABLE_YET while services are not up.
  EFI_STATUS Get(const CHAR16 *name, const EFI_GUID *guid, uint32_t *attributes, UINTN *dataSize, void *data) const;
  bool available = true;

 private:
  struct Key {
    std::u16string_view name;
    EFI_GUID guid;
    bool operator==(const Key &o) const { return name == o.name && SameGuid(guid, o.guid); }
  };
  struct KeyHash {
    size_t operator()(const Key &k) const { return std::hash<std::u16string_view>{}(k.name) ^ GuidHash{}(k.guid); }
  };
  std::unordered_map<Key, const Variable *, KeyHash> store_;
  std::list<Variable> own_;  // what Set added; a list, so the names the keys view stay put
};

}  // namespace sim
