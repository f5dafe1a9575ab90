// The call's span on the boot's timeline, once one is recorded.
#include "Host/Platform/CallObserver.h"

namespace sim {
namespace {

class TimelineObserver final : public CallObserver {
 public:
  explicit TimelineObserver(Platform &p) : p_(p) {}
  void OnEnter(CallContext &call) override {
    if (p_.timeline) p_.timeline->BeginCall(call.service, call.n);
  }
  void OnLeave(const Platform::ServiceCall &, uint64_t status) override {
    if (p_.timeline) p_.timeline->EndCall(status);
  }

 private:
  Platform &p_;
};

}  // namespace

void ObserveTimeline(Platform &p) { p.Observe(std::make_unique<TimelineObserver>(p)); }

}  // namespace sim
