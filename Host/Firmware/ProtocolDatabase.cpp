#include "ProtocolDatabase.h"

#include <algorithm>

#include "Host/Core/DriverCall.h"
#include "Host/Core/Status.h"

namespace sim {

bool ProtocolDatabase::IsHandle(EFI_HANDLE handle) const {
  return std::any_of(handles_.begin(), handles_.end(), [&](const auto &h) { return h.get() == handle; });
}

const HandleRecord *ProtocolDatabase::Record(EFI_HANDLE handle) const {
  for (const auto &h : handles_) {
    if (h.get() == handle) return h.get();
  }
  return nullptr;
}

EFI_STATUS ProtocolDatabase::Install(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface,
                                     const std::string &owner) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord *record = nullptr;
  if (*handle == nullptr) {
    handles_.push_back(std::make_unique<HandleRecord>());
    record = handles_.back().get();
    record->owner = owner;
  } else {
    record = const_cast<HandleRecord *>(Record(*handle));
    if (record == nullptr) return EFI_INVALID_PARAMETER;
    for (const auto &p : record->protocols) {
      if (SameGuid(p.guid, guid)) return EFI_INVALID_PARAMETER;
    }
  }
  record->protocols.push_back({guid, interface, ++order_});
  *handle = record;
  // Notifications may register or cancel others: collect first, then deliver.
  std::vector<EFI_EVENT> events;
  std::vector<EFI_SMM_NOTIFY_FN> functions;
  for (auto &r : registrations_) {
    if (!SameGuid(r->guid, guid)) continue;
    if (r->event != nullptr) {
      r->pending.emplace_back(*handle, interface);
      events.push_back(r->event);
    } else {
      functions.push_back(r->function);
    }
  }
  const EFI_HANDLE installed = *handle;
  for (EFI_EVENT e : events) signal_(e);
  for (EFI_SMM_NOTIFY_FN f : functions) (void)CallDriver(f, &guid, interface, installed);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Uninstall(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  auto it = std::find_if(handles_.begin(), handles_.end(), [&](const auto &h) { return h.get() == handle; });
  if (it == handles_.end()) return EFI_INVALID_PARAMETER;
  auto &protocols = (*it)->protocols;
  auto p = std::find_if(protocols.begin(), protocols.end(),
                        [&](const ProtocolEntry &e) { return SameGuid(e.guid, guid) && e.interface == interface; });
  if (p == protocols.end()) return EFI_NOT_FOUND;
  protocols.erase(p);
  for (auto &r : registrations_) {
    std::erase_if(r->pending, [&](const auto &e) { return e.first == handle && e.second == interface; });
  }
  if (protocols.empty()) handles_.erase(it);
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
    for (auto &r : registrations_) {
      if (r.get() != registration) continue;
      if (r->pending.empty()) return EFI_NOT_FOUND;
      *interface = r->pending.front().second;
      r->pending.pop_front();
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
  const ProtocolEntry *best = nullptr;
  for (const auto &h : handles_) {
    for (const auto &p : h->protocols) {
      if (SameGuid(p.guid, guid) && (best == nullptr || p.order < best->order)) best = &p;
    }
  }
  if (best == nullptr) return EFI_NOT_FOUND;
  *interface = best->interface;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::RegisterEvent(const EFI_GUID &guid, EFI_EVENT event, void **registration) {
  if (event == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  auto r = std::make_unique<NotifyRegistration>();
  r->guid = guid;
  r->event = event;
  *registration = r.get();
  registrations_.push_back(std::move(r));
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::RegisterFunction(const EFI_GUID &guid, EFI_SMM_NOTIFY_FN function, void **registration) {
  if (registration == nullptr) return EFI_INVALID_PARAMETER;
  if (function == nullptr) {
    auto it = std::find_if(registrations_.begin(), registrations_.end(), [&](const auto &r) {
      return r.get() == *registration && SameGuid(r->guid, guid) && r->function != nullptr;
    });
    if (it == registrations_.end()) return EFI_NOT_FOUND;
    registrations_.erase(it);
    return EFI_SUCCESS;
  }
  auto r = std::make_unique<NotifyRegistration>();
  r->guid = guid;
  r->function = function;
  *registration = r.get();
  registrations_.push_back(std::move(r));
  return EFI_SUCCESS;
}

void ProtocolDatabase::DropEvent(EFI_EVENT event) {
  std::erase_if(registrations_, [&](const auto &r) { return r->event == event; });
}

std::vector<std::pair<EFI_HANDLE, ProtocolEntry>> ProtocolDatabase::All() const {
  std::vector<std::pair<EFI_HANDLE, ProtocolEntry>> all;
  for (const auto &h : handles_) {
    for (const auto &p : h->protocols) all.emplace_back(h.get(), p);
  }
  std::sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.second.order < b.second.order; });
  return all;
}

}  // namespace sim
