// The HII database and string protocols, and what other boot-manager drivers may have
// installed before this driver loads: the shared-state record and the awaited protocol.
#include "Host/Platform/Areas.h"
#include "Host/Platform/Platform.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Platform/Simulation.h"
#include "Host/Firmware/Hii.h"
#include "Host/BdsStrings/Scenario.h"
#include "Library/BdsStringsLib.h"

namespace sim {
namespace {

void BuildHii(Platform &p, const Scenario &s) {
  HiiModel &hii = p.MakePart<HiiModel>();
  if (s.Part<HiiSpec>().string) p.InstallComponentProtocol(gEfiHiiStringProtocolGuid, &hii.string, "hii");
  if (s.Part<HiiSpec>().database) p.InstallComponentProtocol(gEfiHiiDatabaseProtocolGuid, &hii.database, "hii");
}

void BuildBootManagerComponents(Platform &p, const Scenario &s) {
  if (s.Part<BdsSpec>().sharedStatePresent) {
    auto &state = p.Make<BDS_SHARED_STATE>();
    state.Flags[0] = 0x5A;  // another driver's record, recognisable in a test
    state.ListForwardLink = state.ListBackLink = &state.ListForwardLink;
    p.InstallComponentProtocol(gBdsSharedStateProtocolGuid, &state, "boot manager");
  }
  if (s.Part<BdsSpec>().awaitedProtocol == Presence::Present) {
    p.InstallComponentProtocol(gBdsAwaitedProtocolGuid, &p.Make<uint64_t>(0), "boot manager");
  }
}

void InstallAwaitedProtocol(Simulation &sim) {
  Platform &p = sim.platform();
  if (sim.scenario().Part<BdsSpec>().awaitedProtocol != Presence::Late) {
    p.trace.Note("the awaited boot-manager protocol is not late in this scenario: nothing installed");
    return;
  }
  void *iface = nullptr;
  if (!EFI_ERROR(p.protocols.Locate(gBdsAwaitedProtocolGuid, nullptr, &iface))) return;  // driven twice
  p.InstallComponentProtocol(gBdsAwaitedProtocolGuid, &p.Make<uint64_t>(0), "boot manager");
}

}  // namespace

const std::vector<BootEvent> &BdsStringsEvents() {
  static const std::vector<BootEvent> kEvents = {
      {"BdsAwaitedProtocolInstalled", "the protocol the boot-manager strings await is installed (late scenario)",
       InstallAwaitedProtocol},
  };
  return kEvents;
}

void BuildBdsStrings(Platform &p, const Scenario &s) {
  BuildHii(p, s);
  BuildBootManagerComponents(p, s);
}

}  // namespace sim
