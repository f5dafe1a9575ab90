#include "PcdDatabase.h"

#include "Host/Core/Status.h"

namespace sim {

void PcdDatabase::Define(PcdEntry e) {
  if (PcdEntry *old = Find(e.space, e.token)) {
    *old = std::move(e);
    return;
  }
  entries_.push_back(std::move(e));
}

PcdEntry *PcdDatabase::Find(const EFI_GUID &space, uint64_t token) {
  for (auto &e : entries_) {
    if (e.token == token && SameGuid(e.space, space)) return &e;
  }
  return nullptr;
}

const PcdEntry *PcdDatabase::Find(const EFI_GUID &space, uint64_t token) const {
  return const_cast<PcdDatabase *>(this)->Find(space, token);
}

EFI_STATUS PcdDatabase::NextToken(const EFI_GUID &space, uint64_t *token) const {
  bool takeNext = (*token == 0);
  for (const auto &e : entries_) {
    if (!SameGuid(e.space, space)) continue;
    if (takeNext) {
      *token = e.token;
      return EFI_SUCCESS;
    }
    if (e.token == *token) takeNext = true;
  }
  const bool wasKnown = takeNext && *token != 0;
  *token = 0;
  return wasKnown ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace sim
