// Handles and the protocol interfaces installed on them, with installation
// notifications. The boot-services database signals events; the SMM database calls
// notify functions directly, as SMM does.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Host/Report/Status.h"
#include "Protocol/SmmSystemTable.h"
#include "Uefi/Tables.h"

namespace sim {

struct ProtocolEntry {
  EFI_GUID guid;
  void *interface;
  uint64_t order;  // installation order across the database
};

struct HandleRecord {
  std::vector<ProtocolEntry> protocols;
  std::string owner;  // "driver" for handles the driver made, else the component's name
};

struct NotifyRegistration {
  EFI_GUID guid;
  EFI_EVENT event = nullptr;           // boot-services notification
  EFI_SMM_NOTIFY_FN function = nullptr;  // SMM notification
  std::deque<std::pair<EFI_HANDLE, void *>> pending;  // installs not yet returned by LocateProtocol
};

class ProtocolDatabase {
 public:
  // How an SMM notify function is called: the platform crosses into driver code.
  using Notify = std::function<void(EFI_SMM_NOTIFY_FN, const EFI_GUID *, void *, EFI_HANDLE)>;
  // Signal runs a boot-services notification event; notify calls an SMM notify function.
  ProtocolDatabase(std::function<void(EFI_EVENT)> signal, Notify notify)
      : signal_(std::move(signal)), notify_(std::move(notify)) {}
  // Hears each SMM notification function begin (true) and end (false).
  std::function<void(const void *function, bool begin)> notifyHook;

  EFI_STATUS Install(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface, const std::string &owner);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID &guid, void **interface) const;
  // With a registration: the next installation it has not yet returned.
  EFI_STATUS Locate(const EFI_GUID &guid, void *registration, void **interface);
  EFI_STATUS RegisterEvent(const EFI_GUID &guid, EFI_EVENT event, void **registration);
  // A NULL function cancels the registration given.
  EFI_STATUS RegisterFunction(const EFI_GUID &guid, EFI_SMM_NOTIFY_FN function, void **registration);
  void DropEvent(EFI_EVENT event);  // the event was closed

  // Asked before an SMM notify function is called; false skips it.
  std::function<bool(EFI_SMM_NOTIFY_FN)> mayCall;

  bool IsHandle(EFI_HANDLE handle) const;
  const HandleRecord *Record(EFI_HANDLE handle) const;
  // Every (handle, entry) in installation order.
  std::vector<std::pair<EFI_HANDLE, ProtocolEntry>> All() const;
  // The interface LocateProtocol hands out for guid (the first installed); null when none.
  void *FirstInterface(const EFI_GUID &guid) const;
  size_t RegistrationCount() const { return registrations_.size(); }
  // In registration order.
  std::vector<const NotifyRegistration *> Registrations() const;

 private:
  using Registrations_ = std::map<uint64_t, std::unique_ptr<NotifyRegistration>>;  // by registration order
  HandleRecord *Find(EFI_HANDLE handle) const;
  void Forget(Registrations_::iterator it);

  std::unordered_map<EFI_HANDLE, std::unique_ptr<HandleRecord>> handles_;
  // Each GUID's interfaces by installation order: LocateProtocol answers the first.
  std::unordered_map<EFI_GUID, std::map<uint64_t, void *>, GuidHash, GuidEqual> installed_;
  Registrations_ registrations_;
  std::unordered_map<const void *, uint64_t> registrationOrder_;
  std::unordered_map<EFI_GUID, std::map<uint64_t, NotifyRegistration *>, GuidHash, GuidEqual> registrationsOf_;
  std::unordered_map<EFI_EVENT, std::vector<uint64_t>> registrationsByEvent_;
  // Every installation in order, withdrawn ones marked: All() walks it without sorting.
  struct Installation {
    EFI_HANDLE handle;
    ProtocolEntry entry;
    bool withdrawn;
  };
  std::vector<Installation> installations_;
  std::function<void(EFI_EVENT)> signal_;
  Notify notify_;
  struct Delivery {
    EFI_EVENT event;
    EFI_SMM_NOTIFY_FN function;
  };
  std::vector<Delivery> delivering_;  // the notifications of the installs in progress
  uint64_t order_ = 0;
  uint64_t registrationSerial_ = 0;
};

}  // namespace sim
