/*
 * Keeps entries in one vector while each token space holds indexes into it and a map from token to
 * position, so a lookup needs no scan and a walk follows definition order. Entries are appended or
 * replaced in place, not removed, which keeps the stored indexes valid. Find and NextToken ignore
 * status overrides; a caller asks StatusOf for those.
 */
#include "PcdDatabase.h"

namespace sim {

uint64_t PcdSize(const PcdEntry &e) {
  switch (e.kind) {
    case PcdKind::U8:
    case PcdKind::Bool:
      return 1;
    case PcdKind::U16:
      return 2;
    case PcdKind::U32:
      return 4;
    case PcdKind::U64:
      return 8;
    case PcdKind::Ptr:
      return e.bytes.size();
  }
  return 0;
}

void PcdDatabase::Define(PcdEntry e) {
  if (PcdEntry *old = Find(e.space, e.token)) {
    *old = std::move(e);
    return;
  }
  Space &s = spaces_[e.space];
  // Both sizes are read before the matching push_back, so each names the slot about to be filled:
  // a space's third token gets position 2.
  s.place.emplace(e.token, s.order.size());
  s.order.push_back(entries_.size());
  entries_.push_back(std::move(e));
}

const PcdDatabase::Space *PcdDatabase::SpaceOf(const EFI_GUID &space) const {
  auto it = spaces_.find(space);
  return it == spaces_.end() ? nullptr : &it->second;
}

PcdEntry *PcdDatabase::Find(const EFI_GUID &space, uint64_t token) {
  return const_cast<PcdEntry *>(static_cast<const PcdDatabase *>(this)->Find(space, token));
}

const PcdEntry *PcdDatabase::Find(const EFI_GUID &space, uint64_t token) const {
  const Space *s = SpaceOf(space);
  if (s == nullptr) return nullptr;
  auto it = s->place.find(token);
  return it == s->place.end() ? nullptr : &entries_[s->order[it->second]];
}

std::optional<uint64_t> PcdDatabase::StatusOf(const EFI_GUID &space, uint64_t token) const {
  // The first match wins, so a second status set for the same token has no effect.
  for (const PcdStatus &s : statuses_) {
    if (s.token == token && SameGuid(s.space, space)) return s.status;
  }
  return std::nullopt;
}

EFI_STATUS PcdDatabase::NextToken(const EFI_GUID &space, uint64_t *token) const {
  const Space *s = SpaceOf(space);
  size_t next = 0;
  if (*token != 0) {
    if (s == nullptr || !s->place.count(*token)) {
      *token = 0;
      return EFI_NOT_FOUND;
    }
    // With tokens 5 and 9 defined in that order, 5 leads to position 1 and yields 9, while 9 leads
    // to position 2, past the end.
    next = s->place.at(*token) + 1;
  }
  if (s == nullptr || next >= s->order.size()) {
    // Past the last token: 0 and success; an empty space has no first token.
    const bool wasKnown = *token != 0;
    *token = 0;
    return wasKnown ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  *token = entries_[s->order[next]].token;
  return EFI_SUCCESS;
}

}  // namespace sim
