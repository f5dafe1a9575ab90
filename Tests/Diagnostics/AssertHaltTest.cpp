#include <gtest/gtest.h>

#include "Host/Diagnostics/State.h"
#include "Host/Platform/Simulation.h"
#include "Host/Diagnostics/Scenario.h"
#include "Library/DiagnosticsLib.h"

namespace {

struct HaltCase {
  uint32_t code;
  std::vector<uint32_t> cycle;
  friend void PrintTo(const HaltCase &c, std::ostream *os) { *os << std::hex << "0x" << c.code; }
};

class HaltDisplay : public testing::TestWithParam<HaltCase> {};

TEST_P(HaltDisplay, ShowsTheCodeThenCyclesSixValuesTwoAndAHalfSecondsEach) {
  const HaltCase &c = GetParam();
  sim::Simulation sim(sim::DefaultScenario());
  sim.Start();
  const sim::RunResult r = sim.Run("halt", [&] { (void)DRIVER_FN(sim.image(), AssertHalt)(c.code); });

  EXPECT_EQ(r.outcome, sim::Outcome::Halted);
  const sim::Platform &p = sim.platform();
  ASSERT_EQ(p.Part<sim::DiagnosticsState>().halts.size(), 1u);
  std::vector<uint32_t> expected{c.code};
  expected.insert(expected.end(), c.cycle.begin(), c.cycle.end());
  EXPECT_EQ(p.Part<sim::DiagnosticsState>().halts[0].port80, expected);
  EXPECT_FALSE(p.Part<sim::DiagnosticsState>().halts[0].continued);

  std::vector<const sim::PostCode *> port80, portE0;
  for (const auto &pc : p.Part<sim::DiagnosticsState>().postCodes) (pc.port == 0x80 ? port80 : portE0).push_back(&pc);
  ASSERT_EQ(portE0.size(), 1u);
  EXPECT_EQ(portE0[0]->width, 2u);
  EXPECT_EQ(portE0[0]->value, 0xDEADu);
  // Each display value stays 2.5 s at the platform's 3.6 GHz before the next appears.
  ASSERT_GE(port80.size(), 8u);
  for (size_t i = 2; i < port80.size(); ++i) EXPECT_GE(port80[i]->tsc - port80[i - 1]->tsc, 9'000'000'000u) << i;
}

// The cycle slides a 32-bit window byte by byte over the ring 00 00 DE AD followed by the code.
// For 0x12345678 it starts one byte early with 78 00 00 DE and ends on the code itself.
INSTANTIATE_TEST_SUITE_P(
    Codes, HaltDisplay,
    testing::Values(HaltCase{0x80302, {0x020000DE, 0x0000DEAD, 0x00DEAD00, 0xDEAD0008, 0xAD000803, 0x00080302}},
                    HaltCase{0x12345678, {0x780000DE, 0x0000DEAD, 0x00DEAD12, 0xDEAD1234, 0xAD123456, 0x12345678}}));

TEST(AssertHalt, ReturnsTrueAfterTwoPortWritesWhenTheQueryLetsItContinue) {
  sim::Scenario s = sim::DefaultScenario();
  s.haltContinues = true;
  sim::Simulation sim(s);
  sim.Start();
  const uint64_t tsc = sim.platform().bus.tsc;
  BOOLEAN result = FALSE;
  sim.Run("halt", [&] { result = DRIVER_FN(sim.image(), AssertHalt)(0x80214); });

  EXPECT_EQ(result, TRUE);
  const auto &pc = sim.platform().Part<sim::DiagnosticsState>().postCodes;
  ASSERT_EQ(pc.size(), 2u);
  EXPECT_EQ(pc[0].port, 0xE0);
  EXPECT_EQ(pc[0].value, 0xDEADu);
  EXPECT_EQ(pc[1].port, 0x80);
  EXPECT_EQ(pc[1].width, 4u);
  EXPECT_EQ(pc[1].value, 0x80214u);
  EXPECT_EQ(sim.platform().bus.tsc, tsc);  // no wait at all
  ASSERT_EQ(sim.platform().Part<sim::DiagnosticsState>().halts.size(), 1u);
  EXPECT_TRUE(sim.platform().Part<sim::DiagnosticsState>().halts[0].continued);
}

TEST(AssertHalt, WithoutATscFrequencyStillCyclesToTheHalt) {
  sim::Scenario s = sim::DefaultScenario();
  s.Part<sim::DiagnosticsSpec>().pstates[0] = {0x90, 0x00};  // no frequency learnt
  sim::Simulation sim(s);
  sim.Start();
  const sim::RunResult r = sim.Run("halt", [&] { (void)DRIVER_FN(sim.image(), AssertHalt)(0x80302); });
  EXPECT_EQ(r.outcome, sim::Outcome::Halted);
  ASSERT_EQ(sim.platform().Part<sim::DiagnosticsState>().halts.size(), 1u);
  EXPECT_EQ(sim.platform().Part<sim::DiagnosticsState>().halts[0].port80.size(), 7u);
}

}  // namespace
