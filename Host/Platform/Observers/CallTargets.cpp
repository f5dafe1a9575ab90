// Whether the service may be called at all from where the driver is: SMM code after
// the lock calling out of SMRAM, any code calling a boot service after ExitBootServices
// (Platform::JudgeCallTarget).
#include "Host/Platform/CallObserver.h"

namespace sim {
namespace {

class CallTargetJudge final : public CallObserver {
 public:
  explicit CallTargetJudge(Platform &p) : p_(p) {}
  void OnEnter(CallContext &call) override { p_.JudgeCallTarget(call.row); }

 private:
  Platform &p_;
};

}  // namespace

void ObserveCallTargets(Platform &p) { p.Observe(std::make_unique<CallTargetJudge>(p)); }

}  // namespace sim
