#include "Host/Core/BootEvents.h"

#include "Guid/EventGroup.h"
#include "Host/Core/Areas.h"
#include "Host/S3Support/S3Platform.h"
#include "Host/Core/Simulation.h"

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
      {"AppendBootScript", "another module appends the scenario's records to the boot script table",
       DriveAppendBootScript},
      {"DxeSmmReadyToLock", "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL is installed", DriveDxeSmmReadyToLock},
      {"SmmReadyToLock", "EFI_SMM_READY_TO_LOCK_PROTOCOL is installed in SMM", DriveSmmReadyToLock},
      {"SmmExitBootServices", "the SMM exit-boot-services protocol is installed in SMM", DriveSmmExitBootServices},
      {"SmmLegacyBoot", "the SMM legacy-boot protocol is installed in SMM", DriveSmmLegacyBoot},
  };
  return kEvents;
}

const BootEvent *FindBootEvent(const std::string &name) {
  // With two events of one name the earlier area wins. The pointer returned leads into the static
  // list, so it stays valid and is not the caller's to free.
  for (const BootEvent &e : BootEvents()) {
    if (name == e.name) return &e;
  }
  return nullptr;
}

}  // namespace sim
