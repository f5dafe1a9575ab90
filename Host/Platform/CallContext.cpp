// The caller chain of a service call, walked once for every observer that asks, and
// the counts a fault or tamper naming a caller is matched by.
#include "Host/Platform/CallObserver.h"

#include <algorithm>

#include "Host/Firmware/Services.h"

namespace sim {

CallContext::CallContext(Platform &p, const Service &called, uint32_t which)
    : platform(p), row(called), service(called.name), n(which) {}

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
