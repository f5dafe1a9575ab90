#include "Variables.h"

#include <cstring>

#include "Host/Report/Status.h"

namespace sim {

void Variables::Use(const std::vector<Variable> &variables) {
  store_.reserve(store_.size() + variables.size());
  for (const Variable &v : variables) store_.insert_or_assign({v.name, v.guid}, &v);
}

void Variables::Set(Variable v) {
  // Moved into own_ first, so that the key views the stored name and not the parameter's, which
  // dies on return.
  const Variable &own = own_.emplace_back(std::move(v));
  store_.insert_or_assign({own.name, own.guid}, &own);
}

void Variables::Delete(const std::u16string &name, const EFI_GUID &guid) { store_.erase({name, guid}); }

Variable *Variables::Writable(const std::u16string &name, const EFI_GUID &guid) {
  auto found = store_.find({name, guid});
  if (found == store_.end()) return nullptr;
  for (Variable &v : own_) {
    if (&v == found->second) return &v;
  }
  // The scenario's own stays as it was for the next boot.
  Set(*found->second);
  return &own_.back();
}

EFI_STATUS Variables::Get(const CHAR16 *name, const EFI_GUID *guid, uint32_t *attributes, UINTN *dataSize,
                          void *data) const {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (!available) return EFI_NOT_AVAILABLE_YET;
  auto found = store_.find({name, *guid});
  if (found == store_.end()) return EFI_NOT_FOUND;
  const Variable *it = found->second;
  // Comes before the check of data, so a caller may ask for the size with 0 and a null pointer.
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
