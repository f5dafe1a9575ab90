// The call in the trace and in the platform's list of calls, with its step and caller
// when the call is named; the status as it returns.
#include "Host/Platform/CallObserver.h"

namespace sim {
namespace {

class CallRecorder final : public CallObserver {
 public:
  explicit CallRecorder(Platform &p) : p_(p) {}
  void OnEnter(CallContext &call) override {
    const std::string caller = call.named && !call.Callers().empty() ? call.Callers().front() : std::string();
    call.result.traceSequence = p_.trace.Add({TraceKind::Call, call.service, call.n, 0, 0, 0, caller});
    call.result.callIndex = p_.calls.size();
    const auto phase = p_.phases.empty() ? 0 : static_cast<uint32_t>(p_.phases.size() - 1);
    p_.calls.push_back({call.service, call.n, phase, 0, call.named ? p_.step : nullptr, caller, std::nullopt});
  }
  void OnLeave(const Platform::ServiceCall &call, uint64_t status) override {
    p_.trace.SetStatus(call.traceSequence, status);
    if (call.callIndex < p_.calls.size()) p_.calls[call.callIndex].status = status;
  }

 private:
  Platform &p_;
};

}  // namespace

void ObserveCallRecord(Platform &p) { p.Observe(std::make_unique<CallRecorder>(p)); }

}  // namespace sim
