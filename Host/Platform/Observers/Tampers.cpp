// The scenario's tampers due at a service call: chosen as the call begins, written as
// it returns, after the service did its work and before the caller sees the result.
#include "Host/Platform/CallObserver.h"

namespace sim {
namespace {

class TamperObserver final : public CallObserver {
 public:
  explicit TamperObserver(Platform &p) : p_(p) {}
  void OnEnter(CallContext &call) override {
    for (size_t i = 0; i < p_.tampers.size(); ++i) {
      const TamperSpec &t = p_.tampers[i];
      if (!t.service.empty() && call.Hits(t.service, t.call, t.caller)) {
        call.result.tampers.push_back(static_cast<uint32_t>(i));
      }
    }
  }
  void OnReturn(const Platform::ServiceCall &call, uint64_t) override {
    for (uint32_t i : call.tampers) ApplyTamper(p_, i);
  }

 private:
  Platform &p_;
};

}  // namespace

void ObserveTampers(Platform &p) { p.Observe(std::make_unique<TamperObserver>(p)); }

}  // namespace sim
