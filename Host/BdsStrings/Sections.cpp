// The scenario sections of the HII protocols and the boot manager's shared components.
#include "Host/BdsStrings/Scenario.h"
#include "Host/Platform/Areas.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Scenario/ScenarioReader.h"

namespace sim {
namespace {

void LoadHii(ScenarioReader &r, HiiSpec &hii) {
  ScenarioSection sec = r.Section("hii");
  if (!sec) return;
  sec.Bool("database", hii.database);
  sec.Bool("string", hii.string);
}

void LoadBds(ScenarioReader &r, BdsSpec &bds) {
  ScenarioSection sec = r.Section("bds");
  if (!sec) return;
  sec.Bool("shared_state_installed", bds.sharedStatePresent);
  sec.PresenceOf("awaited_protocol", bds.awaitedProtocol);
}

}  // namespace

void LoadBdsStringsSections(ScenarioReader &r, Scenario &s) {
  LoadHii(r, s.Part<HiiSpec>());
  LoadBds(r, s.Part<BdsSpec>());
}

}  // namespace sim
