// The UserVgaSelection variable as any program with variable access may have written it:
// the bytes of a device path, or anything else. On a board whose connector table
// decides the order, the six IDs must stay the table's or the default list, reordered
// at most.
#include <algorithm>

#include "FuzzHarness.h"
#include "Protocol/PlatformInfo.h"
#include "Host/Display/Scenario.h"

namespace {

sim::Scenario FuzzScenario() {
  sim::Scenario s = sim::DefaultScenario();
  s.name = "fuzz-user-vga-selection";
  s.displayPolicyOverride = false;
  s.Part<sim::DisplaySpec>().platformInfo = sim::PlatformInfoSpec{true, {{0, 1}, {0, 0}, {0, 4}, {DISPLAY_CONNECTOR_LAST_ENTRY, 9}}};
  return s;
}

std::vector<uint32_t> Sorted(std::vector<uint32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

const std::vector<uint32_t> kTableList = Sorted({0x80010400, 0x80010300, 0x80010301, 0x80010100, 0, 0});
const std::vector<uint32_t> kDefaultList =
    Sorted({0x80010400, 0x80010300, 0x80010301, 0x80010302, 0x80010303, 0x80010100});

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz::BootedPlatform platform(FuzzScenario());
  sim::Simulation &sim = platform.Next();
  sim.platform().variables.Set({u"UserVgaSelection", sim::kPlatformVendorGuid, 0x7,
                                std::vector<uint8_t>(data, data + size)});
  const sim::QueryRecord q = fuzz::QueryAndRespond(sim);
  const std::vector<uint32_t> ids = Sorted(fuzz::DisplayIds(q));
  if (ids != kTableList && ids != kDefaultList) fuzz::Fail("the six IDs are neither list reordered");
  return 0;
}
