#include "Events.h"

#include <algorithm>

#include "Host/Report/Status.h"

namespace sim {

EventRecord *Events::Find(EFI_EVENT event) const {
  auto it = byHandle_.find(event);
  return it == byHandle_.end() ? nullptr : it->second;
}

bool Events::IsEvent(EFI_EVENT event) const { return Find(event) != nullptr; }

std::vector<const EventRecord *> Events::Open() const {
  std::vector<const EventRecord *> open;
  for (const auto &[serial, e] : events_) open.push_back(e.get());
  return open;
}

void Events::MarkPending(EventRecord &e) {
  e.pending = true;
  // Older first within a TPL: the serial is negated for the descending order.
  pendingByTpl_.emplace(e.tpl, ~e.serial);
}

EFI_STATUS Events::Create(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context, const EFI_GUID *group,
                          EFI_EVENT *event, const std::string &phase) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  const bool notifies = (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0;
  if (notifies && (notify == nullptr || (tpl != TPL_CALLBACK && tpl != TPL_NOTIFY))) {
    return EFI_INVALID_PARAMETER;
  }
  if ((type & EVT_NOTIFY_SIGNAL) && (type & EVT_NOTIFY_WAIT)) return EFI_INVALID_PARAMETER;
  auto e = std::make_unique<EventRecord>();
  e->type = type;
  e->tpl = tpl;
  e->notify = notify;
  e->context = context;
  if (group != nullptr) e->group = *group;
  e->serial = ++serial_;
  e->phase = phase;
  *event = e.get();
  byHandle_.emplace(e.get(), e.get());
  if (e->group) groups_[*e->group].insert(e->serial);
  events_.emplace(e->serial, std::move(e));
  return EFI_SUCCESS;
}

EFI_STATUS Events::Signal(EFI_EVENT event) {
  EventRecord *e = Find(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  // Signalling a member of a group signals the whole group.
  if (e->group) {
    SignalGroup(*e->group);
    return EFI_SUCCESS;
  }
  if ((e->type & EVT_NOTIFY_SIGNAL) && !e->pending) MarkPending(*e);
  Dispatch();
  return EFI_SUCCESS;
}

void Events::SignalGroup(const EFI_GUID &group) {
  if (auto g = groups_.find(group); g != groups_.end()) {
    for (uint64_t serial : g->second) {
      EventRecord &e = *events_.at(serial);
      if ((e.type & EVT_NOTIFY_SIGNAL) && !e.pending) MarkPending(e);
    }
  }
  // Runs only after the whole group is marked, so a notification that creates or closes a member
  // cannot disturb the loop over the set.
  Dispatch();
}

EFI_STATUS Events::Close(EFI_EVENT event) {
  EventRecord *e = Find(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  // The key must be built exactly as in MarkPending, or a stale entry would make Dispatch look up
  // a serial that is gone.
  if (e->pending) pendingByTpl_.erase({e->tpl, ~e->serial});
  if (e->group) {
    auto g = groups_.find(*e->group);
    g->second.erase(e->serial);
    if (g->second.empty()) groups_.erase(g);
  }
  byHandle_.erase(event);
  events_.erase(e->serial);
  return EFI_SUCCESS;
}

EFI_TPL Events::Raise(EFI_TPL tpl) {
  const EFI_TPL old = tpl_;
  if (tpl > tpl_) tpl_ = tpl;
  return old;
}

void Events::Restore(EFI_TPL tpl) {
  tpl_ = tpl;
  given_ = std::min(given_, tpl);
  Dispatch();
}

// Highest TPL first, oldest first within a level; a notification may signal, create
// or close events, so the search starts again after each one.
void Events::Dispatch() {
  while (!pendingByTpl_.empty() && pendingByTpl_.begin()->first > tpl_) {
    EventRecord *next = events_.at(~pendingByTpl_.begin()->second).get();
    pendingByTpl_.erase(pendingByTpl_.begin());
    next->pending = false;
    if (mayNotify && !mayNotify(*next)) continue;
    const EFI_TPL saved = tpl_, savedGiven = given_;
    tpl_ = given_ = next->tpl;
    ++notifying_;
    ++notificationsRun_;
    const auto function = reinterpret_cast<const void *>(next->notify);
    if (notifyHook) notifyHook(function, true);
    notify_(next->notify, static_cast<EFI_EVENT>(next), next->context);  // may close its own event
    if (notifyHook) notifyHook(function, false);
    --notifying_;
    tpl_ = saved;
    given_ = savedGiven;
  }
}

}  // namespace sim
