// The scenario's faults: the first that hits a call fails it with its status, and the
// call is named by the driver functions that made it.
#include "Host/Platform/CallObserver.h"
#include "Host/Report/Status.h"

namespace sim {
namespace {

class FaultInjector final : public CallObserver {
 public:
  explicit FaultInjector(Platform &p) : p_(p) {}
  void OnEnter(CallContext &call) override {
    p_.faultFired.resize(p_.faults.size());  // tests may add faults while a boot runs
    for (size_t i = 0; i < p_.faults.size(); ++i) {
      const FaultSpec &f = p_.faults[i];
      if (call.Hits(f.service, f.call, f.caller) && !call.result.injected) {
        Inject(call, f);
        p_.faultFired[i] = true;
      }
    }
  }

 private:
  void Inject(CallContext &call, const FaultSpec &f) {
    p_.trace.Note(std::string("injected ") + StatusName(f.status) + " into call " + std::to_string(call.n) + " of " +
                  call.service + (f.caller.empty() ? "" : " from " + f.caller));
    call.result.injected = f.status;
    std::vector<std::string> chain = call.Callers();
    p_.OffPlainPath(chain);
    Platform::CallRecord &record = p_.calls[call.result.callIndex];
    record.step = p_.step;
    if (!chain.empty()) record.caller = chain.front();
    p_.injections.push_back({call.service, call.n, std::move(chain)});
  }

  Platform &p_;
};

}  // namespace

void ObserveFaults(Platform &p) { p.Observe(std::make_unique<FaultInjector>(p)); }

}  // namespace sim
