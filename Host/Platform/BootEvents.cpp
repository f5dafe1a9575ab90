#include "Host/Platform/BootEvents.h"

#include "Guid/EventGroup.h"
#include "Host/Platform/Areas.h"
#include "Host/Platform/Simulation.h"

namespace sim {
namespace {

// The notifications run with the boot services still there; then they are gone (their
// memory is taken back once the end-of-boot peers have read, RunBoot).
void SignalExitBootServices(Simulation &sim) {
  sim.platform().events.SignalGroup(gEfiEventExitBootServicesGuid);
  sim.platform().bootServicesEnded = true;
}
void SignalReadyToBoot(Simulation &sim) { sim.platform().events.SignalGroup(gEfiEventReadyToBootGuid); }
void SmmVariableInstalled(Simulation &sim) {
  if (sim.scenario().smmVariable != Presence::Late) {
    sim.platform().trace.Note("the SMM variable protocol is not late in this scenario: nothing installed");
    return;
  }
  InstallSmmVariable(sim.platform());
}

}  // namespace

const std::vector<BootEvent> &CoreEvents() {
  static const std::vector<BootEvent> kEvents = {
      {"ReadyToBoot", "the boot manager is about to start a boot option (event group signalled)",
       SignalReadyToBoot},
      {"ExitBootServices", "the OS loader calls ExitBootServices (event group signalled)", SignalExitBootServices},
      {"SmmVariableInstalled", "the SMM variable protocol of a late scenario is installed in SMM",
       SmmVariableInstalled},
  };
  return kEvents;
}

const std::vector<BootEvent> &BootEvents() {
  static const std::vector<BootEvent> kEvents = [] {
    std::vector<BootEvent> all;
    for (size_t i = 0; i < AreaCount(); ++i) {
      if (Areas()[i].events == nullptr) continue;
      const std::vector<BootEvent> &area = Areas()[i].events();
      all.insert(all.end(), area.begin(), area.end());
    }
    return all;
  }();
  return kEvents;
}

const BootEvent *FindBootEvent(const std::string &name) {
  for (const BootEvent &e : BootEvents()) {
    if (name == e.name) return &e;
  }
  return nullptr;
}

}  // namespace sim
