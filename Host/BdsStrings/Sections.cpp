// The scenario sections of the HII protocols and the boot manager's shared components.
#include "Host/Platform/Areas.h"
#include "Host/Scenario/ScenarioReader.h"

namespace sim {
namespace {

void LoadHii(ScenarioReader &r, Scenario &s) {
  const toml::table *t = r.Table("hii");
  if (t == nullptr) return;
  if (auto v = r.Bool(*t, "hii", "database")) s.hii.database = *v;
  if (auto v = r.Bool(*t, "hii", "string")) s.hii.string = *v;
}

void LoadBds(ScenarioReader &r, Scenario &s) {
  const toml::table *t = r.Table("bds");
  if (t == nullptr) return;
  if (auto v = r.Bool(*t, "bds", "shared_state_installed")) s.bds.sharedStatePresent = *v;
  if (auto v = r.PresenceOf(*t, "bds", "awaited_protocol")) s.bds.awaitedProtocol = *v;
}

}  // namespace

void LoadBdsStringsSections(ScenarioReader &r, Scenario &s) {
  LoadHii(r, s);
  LoadBds(r, s);
}

}  // namespace sim
