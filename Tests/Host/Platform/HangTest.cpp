#include <gtest/gtest.h>

#include <chrono>

#include "Host/Platform/Simulation.h"
#include "Host/SpiFlash/Record.h"
#include "Protocol/PlatformToDriverConfiguration.h"

namespace {

std::string Catalogue(int parts) {
  std::string t = "[spi_flash]\njedec_id = \"EF 40 18\"\n[flash_catalogue]\nselected_token = 0\n";
  for (int i = 1; i <= parts; ++i) {
    const bool match = i == parts;
    t += "[[flash_part]]\ntoken = " + std::to_string(i) + "\ninterface_type = 3\nid = " +
         std::to_string(match ? 0x001840EF : 0x00100000 + i) + "\nblock_size_256 = 0x10\nblock_count = 0x1000\n";
  }
  return t;
}

constexpr const char *kPspHold =
    "[cpu]\nsignature = 0x00A20F12\n[psp]\nsmn_value = 0xFDE00123\nhold_polls = 100000\n"
    "[flash_catalogue]\nselected_token = 0\n[[flash_part]]\ntoken = 1\ninterface_type = 3\nid = 0x001840EF\n";

// The poll budget counts the accesses of a wait that makes no progress, not the boot's
// total: a long catalogue walk (far more accesses than the budget, a firmware call
// between parts) completes, while a wait on a PSP that never lets go is a hang.
TEST(PollBudget, AProgressingBootIsNeverHungAStuckWaitIs) {
  struct Case {
    const char *name;
    std::string scenario;
    bool hung;
  } cases[] = {
      {"300 catalogue parts", Catalogue(300), false},
      {"a PSP that holds the flash", kPspHold, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::BootRun run = sim::RunBoot(sim::LoadScenarioText(c.scenario + "[firmware]\npoll_budget = 200\n"));
    EXPECT_GT(run.sim->platform().bus.Accesses(), 200u);
    if (c.hung) {
      ASSERT_TRUE(run.sim->abort);
      EXPECT_EQ(run.sim->abort->outcome, sim::Outcome::Hung);
      EXPECT_NE(run.sim->abort->detail.find("poll budget spent"), std::string::npos) << run.sim->abort->detail;
    } else {
      EXPECT_FALSE(run.sim->abort) << run.sim->abort->detail;
      EXPECT_EQ(run.sim->platform().Part<sim::SpiFlashRecord>().transactions.size(), 300u);
      ASSERT_TRUE(run.sim->entryStatus);
      EXPECT_EQ(*run.sim->entryStatus, EFI_SUCCESS);
    }
  }
}

// The watchdog measures the driver's work: code that keeps calling the firmware for
// longer than the period is not hung; code that runs a whole period without a call or
// an access is.
TEST(Watchdog, CallsItHungOnlyAfterAPeriodWithoutWork) {
  sim::Scenario s = sim::LoadScenarioText("[firmware]\nwatchdog_seconds = 1\n");
  sim::Simulation sim(s);
  ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
  EFI_BOOT_SERVICES &bs = sim.platform().bootServices;

  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  const sim::RunResult working = sim.Run("working", [&] {
    while (std::chrono::steady_clock::now() < until) {
      void *interface = nullptr;
      (void)bs.LocateProtocol(&gEfiPlatformToDriverConfigurationProtocolGuid, nullptr, &interface);
    }
  });
  EXPECT_EQ(working.outcome, sim::Outcome::Completed) << working.detail;

  volatile bool forever = true;
  const sim::RunResult spinning = sim.Run("spinning", [&] {
    while (forever) {
    }
  });
  EXPECT_EQ(spinning.outcome, sim::Outcome::Hung);
  EXPECT_NE(spinning.detail.find("watchdog"), std::string::npos) << spinning.detail;
}

}  // namespace
