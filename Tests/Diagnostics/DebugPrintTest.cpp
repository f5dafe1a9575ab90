#include <gtest/gtest.h>

#include "Host/Diagnostics/State.h"
#include "Host/Platform/Simulation.h"
#include "Host/Diagnostics/Scenario.h"
#include "Library/DiagnosticsLib.h"

namespace {

TEST(DebugPrint, HandsLevelAndArgumentsToTheDebugPrintProtocol) {
  sim::Simulation sim(sim::DefaultScenario());
  sim.Start();
  sim.Run("print", [&] {
    DRIVER_FN(sim.image(), DebugPrint)(DEBUG_S3_LIBRARY, "S3 %a: %r at 0x%08x, %d items, %lx\n", "save",
                                       EFI_NOT_FOUND, 0x1234u, -3, 0x123456789ABCDEF0ULL);
  });
  const auto &m = sim.platform().Part<sim::DiagnosticsState>().debugMessages;
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].level, DEBUG_S3_LIBRARY);
  EXPECT_EQ(m[0].text, "S3 save: EFI_NOT_FOUND at 0x00001234, -3 items, 123456789abcdef0\n");
}

TEST(DebugPrint, WithoutTheProtocolDropsTheMessage) {
  sim::Scenario s = sim::DefaultScenario();
  s.Part<sim::DiagnosticsSpec>().debugPrintProtocol = false;
  sim::Simulation sim(s);
  sim.Start();
  const sim::RunResult r =
      sim.Run("print", [&] { DRIVER_FN(sim.image(), DebugPrint)(DEBUG_S3_LIBRARY, "lost %a\n", "text"); });
  EXPECT_EQ(r.outcome, sim::Outcome::Completed);
  EXPECT_TRUE(sim.platform().Part<sim::DiagnosticsState>().debugMessages.empty());
}

}  // namespace
