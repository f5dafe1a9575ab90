// The call observers, in the order they hear each stage of a call. The timeline opens
// the call's span before anything the call traces, and closes it after what its
// tampers trace as it returns, before the walls go back up. The walls come down before
// any of the platform's own code for the call runs. A step learnt is traced before the
// call, and the call before a fault injected into it.
#include "Host/Platform/CallObserver.h"

namespace sim {

// Each unit of Observers/ adds its observer with one of these.
void ObserveTimeline(Platform &p);
void ObserveWalls(Platform &p);
void ObserveCallTargets(Platform &p);
void ObserveSteps(Platform &p);
void ObserveCallRecord(Platform &p);
void ObserveTampers(Platform &p);
void ObserveFaults(Platform &p);

void ObserveCalls(Platform &p) {
  static constexpr void (*kObservers[])(Platform &) = {
      ObserveTimeline, ObserveWalls, ObserveCallTargets, ObserveSteps, ObserveCallRecord, ObserveTampers, ObserveFaults,
  };
  for (const auto observe : kObservers) observe(p);
}

}  // namespace sim
