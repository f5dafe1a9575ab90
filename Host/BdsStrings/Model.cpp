// The HII database and string protocols, and what other boot-manager drivers may have
// installed before this driver loads: the shared-state record and the awaited protocol.
#include "Host/Core/Areas.h"
#include "Host/Core/Platform.h"
#include "Host/Core/Scenario.h"
#include "Host/Firmware/Hii.h"
#include "Library/BdsStringsLib.h"

namespace sim {
namespace {

void BuildHii(Platform &p, const Scenario &s) {
  HiiModel &hii = p.Make<HiiModel>();
  p.hii = &hii;
  if (s.hii.string) p.InstallComponentProtocol(gEfiHiiStringProtocolGuid, &hii.string, "hii");
  if (s.hii.database) p.InstallComponentProtocol(gEfiHiiDatabaseProtocolGuid, &hii.database, "hii");
}

void BuildBootManagerComponents(Platform &p, const Scenario &s) {
  if (s.bds.sharedStatePresent) {
    auto &state = p.Make<BDS_SHARED_STATE>();
    state.Flags[0] = 0x5A;  // another driver's record, recognisable in a test
    state.ListForwardLink = state.ListBackLink = &state.ListForwardLink;
    p.InstallComponentProtocol(gBdsSharedStateProtocolGuid, &state, "boot manager");
  }
  if (s.bds.awaitedProtocolPresent) {
    p.InstallComponentProtocol(gBdsAwaitedProtocolGuid, &p.Make<uint64_t>(0), "boot manager");
  }
}

}  // namespace

void BuildBdsStrings(Platform &p, const Scenario &s) {
  BuildHii(p, s);
  BuildBootManagerComponents(p, s);
}

}  // namespace sim
