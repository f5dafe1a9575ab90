#include "Variables.h"

#include <cstring>

#include "Host/Core/Status.h"

namespace sim {

Variables::Key Variables::KeyOf(const std::u16string &name, const EFI_GUID &guid) {
  Key key(sizeof guid / sizeof(char16_t), u'\0');
  std::memcpy(key.data(), &guid, sizeof guid);
  return key + name;
}

void Variables::Set(Variable v) {
  Key key = KeyOf(v.name, v.guid);
  store_.insert_or_assign(std::move(key), std::move(v));
}

void Variables::Delete(const std::u16string &name, const EFI_GUID &guid) { store_.erase(KeyOf(name, guid)); }

EFI_STATUS Variables::Get(const CHAR16 *name, const EFI_GUID *guid, uint32_t *attributes, UINTN *dataSize,
                          void *data) const {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (!available) return EFI_NOT_AVAILABLE_YET;
  auto found = store_.find(KeyOf(name, *guid));
  if (found == store_.end()) return EFI_NOT_FOUND;
  const Variable *it = &found->second;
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
