// Events with their TPLs, event groups, and the TPL level. A signalled notify-signal
// event runs its notification once the TPL is below the event's own: at once when it
// already is, else as RestoreTPL brings the level down.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Host/Report/Status.h"
#include "Uefi/Tables.h"

namespace sim {

struct EventRecord {
  uint32_t type = 0;
  EFI_TPL tpl = 0;
  EFI_EVENT_NOTIFY notify = nullptr;
  void *context = nullptr;
  std::optional<EFI_GUID> group;
  bool pending = false;
  uint64_t serial = 0;
  std::string phase;  // when the driver created it
};

class Events {
 public:
  // How a notification function is called: the platform crosses into driver code.
  using Notify = std::function<void(EFI_EVENT_NOTIFY, EFI_EVENT, void *)>;
  explicit Events(Notify notify) : notify_(std::move(notify)) {}
  EFI_STATUS Create(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context, const EFI_GUID *group,
                    EFI_EVENT *event, const std::string &phase);
  EFI_STATUS Signal(EFI_EVENT event);
  EFI_STATUS Close(EFI_EVENT event);
  // Signals every event of the group.
  void SignalGroup(const EFI_GUID &group);
  EFI_TPL Raise(EFI_TPL tpl);
  void Restore(EFI_TPL tpl);
  EFI_TPL Current() const { return tpl_; }
  // The platform hands the code it calls a TPL: the image entry the scenario's.
  void SetCurrent(EFI_TPL tpl) { tpl_ = given_ = tpl; }
  // The level the running code was handed: the entry's, or a notification's own. The
  // driver answers only for what it raised above it; restoring lower lowers it.
  EFI_TPL Given() const { return given_; }
  bool InNotification() const { return notifying_ != 0; }
  // The first service the platform's own TPL was too high for: noted once, never the
  // driver's misuse.
  struct GivenTooHigh {
    EFI_TPL given;
    std::string service;
    EFI_TPL highest;
    std::string phase;
  };
  std::optional<GivenTooHigh> givenTooHigh;

  bool IsEvent(EFI_EVENT event) const;
  const EventRecord *Get(EFI_EVENT event) const { return Find(event); }
  // In creation order.
  std::vector<const EventRecord *> Open() const;
  uint64_t NotificationsRun() const { return notificationsRun_; }
  // Asked before each notification runs; false skips it (the platform flags why).
  std::function<bool(const EventRecord &)> mayNotify;
  // Hears each notification function begin (true) and end (false).
  std::function<void(const void *function, bool begin)> notifyHook;

 private:
  EventRecord *Find(EFI_EVENT event) const;
  void MarkPending(EventRecord &e);
  void Dispatch();
  std::map<uint64_t, std::unique_ptr<EventRecord>> events_;  // by serial
  std::unordered_map<EFI_EVENT, EventRecord *> byHandle_;
  std::unordered_map<EFI_GUID, std::set<uint64_t>, GuidHash, GuidEqual> groups_;
  // Pending notifications, the next to run first: highest TPL, then oldest.
  std::set<std::pair<EFI_TPL, uint64_t>, std::greater<>> pendingByTpl_;
  Notify notify_;
  EFI_TPL tpl_ = TPL_APPLICATION;
  EFI_TPL given_ = TPL_APPLICATION;
  int notifying_ = 0;
  uint64_t serial_ = 0;
  uint64_t notificationsRun_ = 0;
};

}  // namespace sim
