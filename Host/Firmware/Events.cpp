#include "Events.h"

#include <algorithm>

#include "Host/Core/DriverCall.h"
#include "Host/Core/Status.h"

namespace sim {

bool Events::IsEvent(EFI_EVENT event) const {
  return std::any_of(events_.begin(), events_.end(), [&](const auto &e) { return e.get() == event; });
}

EFI_STATUS Events::Create(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context, const EFI_GUID *group,
                          EFI_EVENT *event, const std::string &phase) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  const bool notifies = (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0;
  if (notifies && (notify == nullptr || (tpl != TPL_APPLICATION && tpl != TPL_CALLBACK && tpl != TPL_NOTIFY))) {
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
  events_.push_back(std::move(e));
  return EFI_SUCCESS;
}

EFI_STATUS Events::Signal(EFI_EVENT event) {
  auto it = std::find_if(events_.begin(), events_.end(), [&](const auto &e) { return e.get() == event; });
  if (it == events_.end()) return EFI_INVALID_PARAMETER;
  // Signalling a member of a group signals the whole group.
  if ((*it)->group) {
    SignalGroup(*(*it)->group);
    return EFI_SUCCESS;
  }
  if ((*it)->type & EVT_NOTIFY_SIGNAL) (*it)->pending = true;
  Dispatch();
  return EFI_SUCCESS;
}

void Events::SignalGroup(const EFI_GUID &group) {
  for (auto &e : events_) {
    if (e->group && SameGuid(*e->group, group) && (e->type & EVT_NOTIFY_SIGNAL)) e->pending = true;
  }
  Dispatch();
}

EFI_STATUS Events::Close(EFI_EVENT event) {
  auto it = std::find_if(events_.begin(), events_.end(), [&](const auto &e) { return e.get() == event; });
  if (it == events_.end()) return EFI_INVALID_PARAMETER;
  events_.erase(it);
  return EFI_SUCCESS;
}

EFI_TPL Events::Raise(EFI_TPL tpl) {
  const EFI_TPL old = tpl_;
  if (tpl > tpl_) tpl_ = tpl;
  return old;
}

void Events::Restore(EFI_TPL tpl) {
  tpl_ = tpl;
  Dispatch();
}

// Highest TPL first, oldest first within a level; a notification may signal, create
// or close events, so the search starts again after each one.
void Events::Dispatch() {
  for (;;) {
    EventRecord *next = nullptr;
    for (auto &e : events_) {
      if (!e->pending || e->tpl <= tpl_) continue;
      if (next == nullptr || e->tpl > next->tpl || (e->tpl == next->tpl && e->serial < next->serial)) next = e.get();
    }
    if (next == nullptr) return;
    next->pending = false;
    const EFI_TPL saved = tpl_;
    tpl_ = next->tpl;
    ++notificationsRun_;
    CallDriver(next->notify, static_cast<EFI_EVENT>(next), next->context);
    tpl_ = saved;
  }
}

}  // namespace sim
