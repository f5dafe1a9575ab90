// The call observers, in the order they hear each stage of a call. The timeline opens
// the call's span before anything the call traces, and closes it after what its
// tampers trace as it returns, before the walls go back up. The walls come down before
// any of the platform's own code for the call runs. A step learnt is traced before the
// call, and the call before a fault injected into it. Tampers count a call made from
// inside a driver function before faults do.
#include "Host/Platform/CallObserver.h"

#include <algorithm>

namespace sim {

void ObserveCalls(Platform &p) {
  static constexpr void (*kObservers[])(Platform &) = {
      ObserveTimeline, ObserveWalls, ObserveCallTargets, ObserveSteps, ObserveCallRecord, ObserveTampers, ObserveFaults,
  };
  for (const auto observe : kObservers) observe(p);
}

const std::vector<std::string> &CallContext::Callers() {
  if (!walked_) {
    callers_ = platform.DriverCallers();
    walked_ = true;
  }
  return callers_;
}

bool CallContext::Hits(const std::string &wanted, uint32_t which, const std::string &caller) {
  if (wanted != service) return false;
  if (caller.empty()) return which == n;
  // Each caller on the stack counts this call once, however many entries ask.
  if (!counted_) {
    counted_ = true;
    distinct_ = Callers();
    std::sort(distinct_.begin(), distinct_.end());
    distinct_.erase(std::unique(distinct_.begin(), distinct_.end()), distinct_.end());
    for (const std::string &c : distinct_) ++platform.callerCounts_[std::string(service) + "@" + c];
  }
  return std::binary_search(distinct_.begin(), distinct_.end(), caller) &&
         platform.callerCounts_[std::string(service) + "@" + caller] == which;
}

}  // namespace sim
