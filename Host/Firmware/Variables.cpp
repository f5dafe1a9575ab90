#include "Variables.h"

#include <algorithm>
#include <cstring>

#include "Host/Core/Status.h"

namespace sim {

void Variables::Set(Variable v) {
  Delete(v.name, v.guid);
  store_.push_back(std::move(v));
}

void Variables::Delete(const std::u16string &name, const EFI_GUID &guid) {
  std::erase_if(store_, [&](const Variable &v) { return v.name == name && SameGuid(v.guid, guid); });
}

EFI_STATUS Variables::Get(const CHAR16 *name, const EFI_GUID *guid, uint32_t *attributes, UINTN *dataSize,
                          void *data) const {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (!available) return EFI_NOT_AVAILABLE_YET;
  const std::u16string key(name);
  auto it = std::find_if(store_.begin(), store_.end(),
                         [&](const Variable &v) { return v.name == key && SameGuid(v.guid, *guid); });
  if (it == store_.end()) return EFI_NOT_FOUND;
  if (*dataSize < it->data.size()) {
    *dataSize = it->data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr && !it->data.empty()) return EFI_INVALID_PARAMETER;
  if (!it->data.empty()) std::memcpy(data, it->data.data(), it->data.size());
  *dataSize = it->data.size();
  if (attributes != nullptr) *attributes = it->attributes;
  return EFI_SUCCESS;
}

}  // namespace sim
