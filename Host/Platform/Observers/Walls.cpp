// A service is the platform's own code: what it touches never counts against the
// driver, so the walls come down for the call and go back up as it returns (Walls.h).
#include "Host/Platform/CallObserver.h"

namespace sim {
namespace {

class WallsObserver final : public CallObserver {
 public:
  explicit WallsObserver(Platform &p) : p_(p) {}
  void OnEnter(CallContext &) override { p_.walls.Push(false); }
  void OnLeave(const Platform::ServiceCall &, uint64_t) override { p_.walls.Pop(); }

 private:
  Platform &p_;
};

}  // namespace

void ObserveWalls(Platform &p) { p.Observe(std::make_unique<WallsObserver>(p)); }

}  // namespace sim
