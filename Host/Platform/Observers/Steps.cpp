// The image entry's step a call belongs to. The caller chain costs a stack walk: it is
// learnt only when every call is to be named, when the scenario asks (traceCallers) or
// once the module entry went off its plain path (a failed entry's finalisers are told
// by their step), and for the timeline, which shows every step.
#include "Host/Platform/CallObserver.h"

namespace sim {
namespace {

class StepObserver final : public CallObserver {
 public:
  explicit StepObserver(Platform &p) : p_(p) {}
  void OnEnter(CallContext &call) override {
    call.named = p_.NamingEveryCall();
    if (call.named) p_.LearnStep(call.Callers());
    if (p_.timeline) p_.timeline->StepOf(call.Callers());
  }

 private:
  Platform &p_;
};

}  // namespace

void ObserveSteps(Platform &p) { p.Observe(std::make_unique<StepObserver>(p)); }

}  // namespace sim
