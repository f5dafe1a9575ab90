// The image entry returns the module entry's status unchanged, and only an error
// status (bit 63) runs the finalisers.
#include "Driver/DisplayConfig.h"
#include "Library/UefiGlobals.h"
#include "SimTest.h"

using namespace sim;
using namespace simtest;

TEST(EntrySequence, SuccessInstallsTheProtocolOnANewHandle) {
  Simulation sim(DefaultScenario());
  ASSERT_EQ(sim.Start().outcome, Outcome::Completed);
  EXPECT_EQ(sim.entryStatus, EFI_SUCCESS);
  EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL *protocol = sim.ConfigurationProtocol();
  ASSERT_NE(protocol, nullptr);
  for (const auto &[handle, entry] : sim.platform().protocols.All()) {
    if (entry.interface != protocol) continue;
    EXPECT_NE(handle, sim.platform().imageHandle);
    EXPECT_EQ(sim.platform().protocols.Record(handle)->protocols.size(), 1u);
  }
}

TEST(EntrySequence, ModuleEntryStatusIsReturnedUnchanged) {
  struct Case {
    uint64_t injected;
  };
  for (const Case c : {Case{EFI_OUT_OF_RESOURCES}, Case{EFI_INVALID_PARAMETER}, Case{EFI_WARN_UNKNOWN_GLYPH}}) {
    Scenario s = DefaultScenario();
    s.faults.push_back({"InstallProtocolInterface", 1, c.injected, "DisplayConfigEntryPoint"});
    Simulation sim(s);
    ASSERT_EQ(sim.Start().outcome, Outcome::Completed);
    EXPECT_EQ(sim.entryStatus, c.injected) << StatusName(c.injected);
    EXPECT_EQ(sim.ConfigurationProtocol(), nullptr);
  }
}

TEST(EntrySequence, EveryBootStartsFromAFreshImage) {
  Scenario s = DefaultScenario();
  {
    Simulation first(s);
    first.Start();
    DRIVER_VAR(first.image(), mDisplaySettingValue) = 7;
  }
  Simulation second(s);
  EXPECT_EQ(DRIVER_VAR(second.image(), mDisplaySettingValue), 128);
  EXPECT_EQ(DRIVER_VAR(second.image(), mBootServices), nullptr);
  second.Start();
  EXPECT_EQ(DRIVER_VAR(second.image(), mBootServices), &second.platform().bootServices);
}
