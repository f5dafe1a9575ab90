// The S3 save library's two events: made at start-up, closed by the finaliser, and a
// failed close stops the boot with the code that belongs to that event.
#include "Guid/EventGroup.h"
#include "Host/Diagnostics/State.h"
#include "Library/S3SupportLib.h"
#include "S3Fixture.h"
#include "Tests/DriverGlobals.h"

namespace {

bool IsOpen(const sim::Platform &p, EFI_EVENT e) { return e != nullptr && p.events.IsEvent(e); }

TEST(S3SaveLibrary, FailedCloseHaltsWithItsEventsCode) {
  struct Case {
    const char *what;
    int failing;  // 0: none, 1: the ready-to-lock notification, 2: the ready-to-boot event
    uint64_t status;
    std::vector<uint32_t> halts;
  };
  const Case cases[] = {
      {"both close", 0, EFI_SUCCESS, {}},
      {"ready-to-lock notification", 1, EFI_INVALID_PARAMETER, {0xA0970}},
      {"ready-to-boot event", 2, EFI_INVALID_PARAMETER, {0xA0975}},
      {"a warning is no failure", 1, EFI_WARN_UNKNOWN_GLYPH, {}},
      {"nor for the second event", 2, EFI_WARN_UNKNOWN_GLYPH, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::Scenario s = sim::DefaultScenario();
    s.haltContinues = true;
    sim::Simulation sim(s);
    sim.Start();
    sim::Platform &p = sim.platform();
    EFI_EVENT readyToLock = DRIVER_VAR(sim.image(), mS3SaveReadyToLockEvent);
    EFI_EVENT readyToBoot = DRIVER_VAR(sim.image(), mS3SaveReadyToBootEvent);
    ASSERT_TRUE(IsOpen(p, readyToLock));
    ASSERT_TRUE(IsOpen(p, readyToBoot));
    const auto counts = p.CallCounts();
    const uint32_t closes = counts.count("CloseEvent") ? counts.at("CloseEvent") : 0;
    if (c.failing != 0) p.faults.push_back({"CloseEvent", closes + static_cast<uint32_t>(c.failing), c.status});
    ASSERT_EQ(sim.Run("finaliser", [&] { DRIVER_FN(sim.image(), S3SaveLibraryFinalize)(); }).outcome,
              sim::Outcome::Completed);
    std::vector<uint32_t> codes;
    for (const auto &h : p.Part<sim::DiagnosticsState>().halts) codes.push_back(h.code);
    EXPECT_EQ(codes, c.halts);
    EXPECT_EQ(IsOpen(p, readyToLock), c.failing == 1);
    EXPECT_EQ(IsOpen(p, readyToBoot), c.failing == 2) << "the second close is tried after a halt returns";
  }
}

TEST(S3SaveLibrary, FailedCloseAfterAFailedEntryStopsTheBoot) {
  sim::Scenario s = s3test::WithFailingEntry(sim::DefaultScenario());
  uint32_t closes = 0;
  {
    sim::Simulation dry(s);
    dry.Start();
    closes = dry.platform().CallCounts().at("CloseEvent");
  }
  // The finaliser's last three closes: the library's two events, then the boot script's.
  ASSERT_GE(closes, 3u);
  s.faults.push_back({"CloseEvent", closes - 2, EFI_INVALID_PARAMETER});
  sim::Simulation sim(s);
  EXPECT_EQ(sim.Start().outcome, sim::Outcome::Halted);
  ASSERT_EQ(sim.platform().Part<sim::DiagnosticsState>().halts.size(), 1u);
  EXPECT_EQ(sim.platform().Part<sim::DiagnosticsState>().halts[0].code, 0xA0970u);
  EXPECT_FALSE(sim.entryStatus.has_value()) << "the entry never returns";
}

}  // namespace
