#include <gtest/gtest.h>

#include "Guid/TscFrequency.h"
#include "Host/Platform/Simulation.h"
#include "Host/Diagnostics/Scenario.h"
#include "Library/DiagnosticsLib.h"
#include "Tests/DriverGlobals.h"

namespace {

std::vector<uint64_t> MsrsRead(const sim::Platform &p) {
  std::vector<uint64_t> read;
  for (const auto &e : p.trace.Events()) {
    if (e.kind == sim::TraceKind::Msr) read.push_back(e.a);
  }
  return read;
}

const uint64_t *PublishedFrequency(const sim::Platform &p) {
  return static_cast<const uint64_t *>(p.FindConfigurationTable(gTscFrequencyTableGuid));
}

struct PstateCase {
  uint8_t current, fid, did;
  uint64_t hz;
  friend void PrintTo(const PstateCase &c, std::ostream *os) { *os << "P" << unsigned(c.current) << " " << c.hz; }
};

class TscFromPstate : public testing::TestWithParam<PstateCase> {};

TEST_P(TscFromPstate, PublishesTheRoundedFrequencyOfTheCurrentPstate) {
  const PstateCase &c = GetParam();
  sim::Scenario s = sim::DefaultScenario();
  // Every other P-state runs at 1600 MHz, so reading the wrong one shows.
  s.Part<sim::DiagnosticsSpec>().pstates.assign(8, sim::PstateSpec{0x40, 0x08});
  s.Part<sim::DiagnosticsSpec>().pstates[c.current] = {c.fid, c.did};
  s.Part<sim::DiagnosticsSpec>().currentPstate = c.current;
  sim::Simulation sim(s);
  sim.Start();

  EXPECT_EQ(DRIVER_VAR(sim.image(), mTscFrequency), c.hz);
  ASSERT_NE(PublishedFrequency(sim.platform()), nullptr);
  EXPECT_EQ(*PublishedFrequency(sim.platform()), c.hz);
  EXPECT_EQ(MsrsRead(sim.platform()), (std::vector<uint64_t>{0xC0010063, 0xC0010064u + c.current}));
  EXPECT_TRUE(sim.Leaks().empty());
}

INSTANTIATE_TEST_SUITE_P(WorkedValues, TscFromPstate,
                         testing::Values(PstateCase{0, 0x90, 0x08, 3'600'000'000},  // 3600 exactly
                                         PstateCase{2, 0x66, 0x08, 2'600'000'000},  // 2550: 50 rounds up
                                         PstateCase{5, 0x65, 0x08, 2'500'000'000},  // 2525 rounds down
                                         PstateCase{7, 0x95, 0x0C, 2'500'000'000},  // 2483.3 truncated
                                         PstateCase{1, 0x01, 0x04, 100'000'000}));   // 50 rounds up, not to 0

TEST(TscFrequency, TakesAPublishedTableAndComputesNothing) {
  sim::Scenario s = sim::DefaultScenario();
  s.Part<sim::DiagnosticsSpec>().tscTable = 2'000'000'000;
  sim::Simulation sim(s);
  sim.Start();
  EXPECT_EQ(DRIVER_VAR(sim.image(), mTscFrequency), 2'000'000'000u);
  EXPECT_TRUE(MsrsRead(sim.platform()).empty());
  EXPECT_EQ(sim.platform().CallCounts().count("InstallConfigurationTable"), 0u);
}

// Readers of the table divide by it: no computed frequency of 0 Hz is published.
TEST(TscFrequency, NoFrequencyOrAZeroOneLeavesTheFrequencyZeroAndPublishesNothing) {
  struct Case {
    const char *what;
    uint8_t fid, did;
  };
  const Case cases[] = {
      {"divisor ID 0", 0x90, 0x00},
      {"frequency ID 0", 0x00, 0x08},
      {"25 MHz rounds to 0", 0x01, 0x08},
      {"49 MHz rounds to 0", 0x0F, 0x3D},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::Scenario s = sim::DefaultScenario();
    s.Part<sim::DiagnosticsSpec>().pstates[0] = {c.fid, c.did};
    sim::Simulation sim(s);
    sim.Start();
    EXPECT_EQ(sim.entryStatus, EFI_SUCCESS);
    EXPECT_EQ(DRIVER_VAR(sim.image(), mTscFrequency), 0u);
    EXPECT_EQ(PublishedFrequency(sim.platform()), nullptr);
    EXPECT_TRUE(sim.Leaks().empty());
    // The drivers after it find no table and owe the driver no complaint.
    const sim::BootRun run = sim::RunBoot(s);
    for (const sim::Misuse &m : run.sim->platform().misuse) ADD_FAILURE() << m.text;
  }
}

// Without pool for the table, or when the firmware refuses it: the computed value is
// kept, nothing is published and the unpublished table does not stay allocated.
TEST(TscFrequency, WithoutPoolOrWithoutTheInstallKeepsTheComputedValueUnpublished) {
  for (const char *service : {"AllocatePool", "InstallConfigurationTable"}) {
    SCOPED_TRACE(service);
    sim::Scenario s = sim::DefaultScenario();
    s.faults.push_back({service, 1, EFI_OUT_OF_RESOURCES});  // the first is the table's
    sim::Simulation sim(s);
    sim.Start();
    EXPECT_EQ(DRIVER_VAR(sim.image(), mTscFrequency), 3'600'000'000u);
    EXPECT_EQ(PublishedFrequency(sim.platform()), nullptr);
    EXPECT_TRUE(sim.Leaks().empty());
  }
}

TEST(TscDelay, WaitsTheWholeTimeInVirtualTicks) {
  sim::Simulation sim(sim::DefaultScenario());
  sim.Start();
  DRIVER_VAR(sim.image(), mTscFrequency) = 3'600'000'000;
  const uint64_t before = sim.platform().bus.tsc;
  uint64_t returned = 0;
  sim.Run("delay", [&] { returned = DRIVER_FN(sim.image(), TscMicroSecondDelay)(2'500'000); });
  EXPECT_EQ(returned, 2'500'000u);
  EXPECT_GT(sim.platform().bus.tsc - before, 9'000'000'000u);
  // PAUSE in the loop: one per virtual millisecond, not a spin of billions of reads.
  EXPECT_LT(sim.platform().bus.Accesses(), 10'000u);
}

TEST(TscDelay, EndsAfterTheFirstReadWhileTheFrequencyIsZero) {
  sim::Simulation sim(sim::DefaultScenario());
  sim.Start();
  DRIVER_VAR(sim.image(), mTscFrequency) = 0;
  const uint64_t accesses = sim.platform().bus.Accesses();
  uint64_t returned = 0;
  sim.Run("delay", [&] { returned = DRIVER_FN(sim.image(), TscMicroSecondDelay)(2'500'000); });
  EXPECT_EQ(returned, 2'500'000u);
  EXPECT_EQ(sim.platform().bus.Accesses() - accesses, 2u);  // the target's read and the loop's first
}

}  // namespace
