// Handles and the protocol interfaces installed on them, with installation
// notifications. The boot-services database signals events; the SMM database calls
// notify functions directly, as SMM does.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
  // Signal runs a boot-services notification event.
  explicit ProtocolDatabase(std::function<void(EFI_EVENT)> signal) : signal_(std::move(signal)) {}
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

  bool IsHandle(EFI_HANDLE handle) const;
  const HandleRecord *Record(EFI_HANDLE handle) const;
  // Every (handle, entry) in installation order.
  std::vector<std::pair<EFI_HANDLE, ProtocolEntry>> All() const;
  size_t RegistrationCount() const { return registrations_.size(); }
  const std::vector<std::unique_ptr<NotifyRegistration>> &Registrations() const { return registrations_; }

 private:
  std::vector<std::unique_ptr<HandleRecord>> handles_;
  std::vector<std::unique_ptr<NotifyRegistration>> registrations_;
  std::function<void(EFI_EVENT)> signal_;
  uint64_t order_ = 0;
};

}  // namespace sim
