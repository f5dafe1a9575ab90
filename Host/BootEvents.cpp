/*
 * Keeps a table of boot events, each pairing a name and description with a function that signals
 * an event group or installs a late protocol on the simulation it is given.
 */
#include "BootEvents.h"

#include "Guid/EventGroup.h"
#include "PlatformBuilder.h"
#include "Simulation.h"

namespace sim {
namespace {

void SignalExitBootServices(Simulation &sim) { sim.platform().events.SignalGroup(gEfiEventExitBootServicesGuid); }
void SignalReadyToBoot(Simulation &sim) { sim.platform().events.SignalGroup(gEfiEventReadyToBootGuid); }
void InstallAddressRegistration(Simulation &sim) { InstallLateAddressRegistration(sim.platform()); }

}  // namespace

const std::vector<BootEvent> &BootEvents() {
  static const std::vector<BootEvent> kEvents = {
      {"ReadyToBoot", "the boot manager is about to start a boot option (event group signalled)",
       SignalReadyToBoot},
      {"ExitBootServices", "the OS loader calls ExitBootServices (event group signalled)", SignalExitBootServices},
      {"AddressRegistrationInstalled", "the address registration protocol of a late scenario is installed",
       InstallAddressRegistration},
  };
  return kEvents;
}

// The match is exact, and an unknown name gives null. The pointer stays valid after the call
// because the table is static.
const BootEvent *FindBootEvent(const std::string &name) {
  for (const BootEvent &e : BootEvents()) {
    if (name == e.name) return &e;
  }
  return nullptr;
}

}  // namespace sim
