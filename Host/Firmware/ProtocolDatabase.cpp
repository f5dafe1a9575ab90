#include "ProtocolDatabase.h"

#include <algorithm>

#include "Host/Report/Status.h"

namespace sim {

// The handle is only compared as a key, not dereferenced, so a stale or made-up pointer simply
// gives null.
HandleRecord *ProtocolDatabase::Find(EFI_HANDLE handle) const {
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second.get();
}

bool ProtocolDatabase::IsHandle(EFI_HANDLE handle) const { return Find(handle) != nullptr; }

const HandleRecord *ProtocolDatabase::Record(EFI_HANDLE handle) const { return Find(handle); }

EFI_STATUS ProtocolDatabase::Install(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface,
                                     const std::string &owner) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord *record = nullptr;
  if (*handle == nullptr) {
    auto fresh = std::make_unique<HandleRecord>();
    record = fresh.get();
    record->owner = owner;
    handles_.emplace(record, std::move(fresh));
  } else {
    record = Find(*handle);
    if (record == nullptr) return EFI_INVALID_PARAMETER;
    for (const auto &p : record->protocols) {
      if (SameGuid(p.guid, guid)) return EFI_INVALID_PARAMETER;
    }
  }
  record->protocols.push_back({guid, interface, ++order_});
  installed_[guid].emplace(order_, interface);
  installations_.push_back({record, record->protocols.back(), false});
  *handle = record;
  // Notifications may register or cancel others: collect first, then deliver. The list
  // is the database's, not this frame's: a run that crashes in a notification jumps
  // past the frame, which must hold nothing that would then be lost.
  const size_t first = delivering_.size();
  if (auto of = registrationsOf_.find(guid); of != registrationsOf_.end()) {
    for (auto &[serial, r] : of->second) {
      if (r->event != nullptr) r->pending.emplace_back(*handle, interface);
      delivering_.push_back({r->event, r->function});
    }
  }
  const size_t end = delivering_.size();
  const EFI_HANDLE installed = *handle;
  for (size_t i = first; i < end; ++i) {
    if (const EFI_EVENT e = delivering_[i].event) signal_(e);
  }
  for (size_t i = first; i < end; ++i) {
    const EFI_SMM_NOTIFY_FN f = delivering_[i].function;
    if (f != nullptr && (!mayCall || mayCall(f))) {
      if (notifyHook) notifyHook(reinterpret_cast<const void *>(f), true);
      notify_(f, &guid, interface, installed);
      if (notifyHook) notifyHook(reinterpret_cast<const void *>(f), false);
    }
  }
  delivering_.resize(first);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Uninstall(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  HandleRecord *record = Find(handle);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  auto &protocols = record->protocols;
  auto p = std::find_if(protocols.begin(), protocols.end(),
                        [&](const ProtocolEntry &e) { return SameGuid(e.guid, guid) && e.interface == interface; });
  if (p == protocols.end()) return EFI_NOT_FOUND;
  auto &byOrder = installed_[guid];
  byOrder.erase(p->order);
  // An emptied map must go: Locate takes begin() of whatever it finds here without checking for
  // empty.
  if (byOrder.empty()) installed_.erase(guid);
  const uint64_t order = p->order;
  // The log keeps withdrawn entries, so the search finds this one: among orders 1, 2, 3, looking
  // for 2 passes 1 and stops at 2. Marking instead of erasing leaves the rest in place.
  std::lower_bound(installations_.begin(), installations_.end(), order,
                   [](const Installation &i, uint64_t o) { return i.entry.order < o; })->withdrawn = true;
  protocols.erase(p);
  if (auto of = registrationsOf_.find(guid); of != registrationsOf_.end()) {
    for (auto &[serial, r] : of->second) {
      // Without this, Locate could still hand out an interface that has been uninstalled.
      std::erase_if(r->pending, [&](const auto &e) { return e.first == handle && e.second == interface; });
    }
  }
  // Must come last: it destroys the record that protocols refers into. From here on the handle is
  // unknown to Find.
  if (protocols.empty()) handles_.erase(handle);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::HandleProtocol(EFI_HANDLE handle, const EFI_GUID &guid, void **interface) const {
  if (interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  const HandleRecord *record = Record(handle);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto &p : record->protocols) {
    if (SameGuid(p.guid, guid)) {
      *interface = p.interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS ProtocolDatabase::Locate(const EFI_GUID &guid, void *registration, void **interface) {
  if (interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (registration != nullptr) {
    auto serial = registrationOrder_.find(registration);
    if (serial == registrationOrder_.end()) return EFI_NOT_FOUND;
    // The registration alone decides the answer here; guid is not consulted. After installs A and
    // B, successive calls give A, then B, then EFI_NOT_FOUND.
    NotifyRegistration &r = *registrations_.at(serial->second);
    if (r.pending.empty()) return EFI_NOT_FOUND;
    *interface = r.pending.front().second;
    r.pending.pop_front();
    return EFI_SUCCESS;
  }
  auto it = installed_.find(guid);
  if (it == installed_.end()) return EFI_NOT_FOUND;
  *interface = it->second.begin()->second;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::RegisterEvent(const EFI_GUID &guid, EFI_EVENT event, void **registration) {
  if (event == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  auto r = std::make_unique<NotifyRegistration>();
  r->guid = guid;
  r->event = event;
  *registration = r.get();
  // The serial gives registrations a stable order that their addresses could not. Interfaces
  // installed earlier are not queued; only later installs reach pending.
  const uint64_t serial = ++registrationSerial_;
  registrationOrder_.emplace(r.get(), serial);
  registrationsOf_[guid].emplace(serial, r.get());
  registrationsByEvent_[event].push_back(serial);
  // Ownership moves last, since r.get() would be null after the move.
  registrations_.emplace(serial, std::move(r));
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::RegisterFunction(const EFI_GUID &guid, EFI_SMM_NOTIFY_FN function, void **registration) {
  if (registration == nullptr) return EFI_INVALID_PARAMETER;
  if (function == nullptr) {
    // With a null function, registration is an input: it holds the value handed out earlier.
    auto serial = registrationOrder_.find(*registration);
    if (serial == registrationOrder_.end()) return EFI_NOT_FOUND;
    auto it = registrations_.find(serial->second);
    // An event registration is refused here; those end through DropEvent.
    if (!SameGuid(it->second->guid, guid) || it->second->function == nullptr) return EFI_NOT_FOUND;
    Forget(it);
    return EFI_SUCCESS;
  }
  auto r = std::make_unique<NotifyRegistration>();
  r->guid = guid;
  r->function = function;
  *registration = r.get();
  const uint64_t serial = ++registrationSerial_;
  registrationOrder_.emplace(r.get(), serial);
  registrationsOf_[guid].emplace(serial, r.get());
  registrations_.emplace(serial, std::move(r));
  return EFI_SUCCESS;
}

void ProtocolDatabase::Forget(Registrations_::iterator it) {
  // This reference points into the object that the last erase destroys, so the other indexes are
  // cleared first.
  const NotifyRegistration &r = *it->second;
  auto &of = registrationsOf_[r.guid];
  of.erase(it->first);
  if (of.empty()) registrationsOf_.erase(r.guid);
  registrationOrder_.erase(&r);
  registrations_.erase(it);
}

void ProtocolDatabase::DropEvent(EFI_EVENT event) {
  auto byEvent = registrationsByEvent_.find(event);
  if (byEvent == registrationsByEvent_.end()) return;
  // One event may have been registered several times, for the same or different GUIDs; each
  // registration goes, so Install no longer signals the closed event.
  for (uint64_t serial : byEvent->second) {
    if (auto it = registrations_.find(serial); it != registrations_.end()) Forget(it);
  }
  registrationsByEvent_.erase(byEvent);
}

std::vector<const NotifyRegistration *> ProtocolDatabase::Registrations() const {
  std::vector<const NotifyRegistration *> all;
  // The pointers stay owned by the database and are valid until their registration is forgotten.
  for (const auto &[serial, r] : registrations_) all.push_back(r.get());
  return all;
}

std::vector<std::pair<EFI_HANDLE, ProtocolEntry>> ProtocolDatabase::All() const {
  std::vector<std::pair<EFI_HANDLE, ProtocolEntry>> all;
  for (const Installation &i : installations_) {
    if (!i.withdrawn) all.emplace_back(i.handle, i.entry);
  }
  return all;
}

void *ProtocolDatabase::FirstInterface(const EFI_GUID &guid) const {
  for (const Installation &i : installations_) {
    if (!i.withdrawn && SameGuid(i.entry.guid, guid)) return i.entry.interface;
  }
  return nullptr;
}

}  // namespace sim
