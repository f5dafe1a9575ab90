#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "Host/Report/Report.h"
#include "Host/Scenario/Scenario.h"
#include "Host/SpiFlash/Scenario.h"

namespace {

TEST(Trace, KeepsTheFirstAndLastEventsAndCountsTheRest) {
  sim::Trace t({3, 4});
  for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(t.Add({sim::TraceKind::Io, "", i}), i);
  t.SetStatus(4, 99);  // dropped: nowhere to go
  t.SetStatus(7, 7);
  t.SetStatus(1, 1);
  std::vector<uint64_t> kept, status;
  for (const sim::TraceEvent &e : t.Events()) {
    kept.push_back(e.a);
    status.push_back(e.status);
  }
  EXPECT_EQ(kept, (std::vector<uint64_t>{0, 1, 2, 6, 7, 8, 9}));
  EXPECT_EQ(status, (std::vector<uint64_t>{0, 1, 0, 0, 7, 0, 0}));
  EXPECT_EQ(t.Dropped(), 3u);
  EXPECT_EQ(t.HeadSize(), 3u);
  EXPECT_EQ(t.Added(), 10u);
}

// A long PSP hold without the trace: the trace keeps only its tail, and the report,
// the calls the sweep fails one by one and the flags are those of a boot that kept it all.
TEST(Trace, WithoutTheTraceABootReportsAsOneThatKeptIt) {
  struct Seen {
    std::string text;
    nlohmann::json json;
    std::vector<std::pair<std::string, uint32_t>> calls;
    uint64_t added, kept, dropped;
  };
  auto boot = [](bool keepTrace) {
    sim::Scenario s = sim::LoadScenarioFile(std::string(DXE_SOURCE_DIR) + "/Examples/psp-holds-flash.toml");
    s.Part<sim::SpiFlashSpec>().psp.holdPolls = 50'000;
    s.keepTrace = keepTrace;
    sim::BootRun run = sim::RunBoot(s);
    Seen seen;
    // Where the boot script state was allocated differs from boot to boot.
    std::ostringstream text;
    sim::ReportText(run, false, text);
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("PcdBootScriptStateAddress") == std::string::npos) seen.text += line + "\n";
    }
    seen.json = sim::ReportJson(run, false);
    seen.json.erase("boot_script_state");
    for (const auto &c : run.sim->platform().calls) seen.calls.emplace_back(c.service, c.call);
    const sim::Trace &t = run.sim->platform().trace;
    seen.added = t.Added();
    seen.kept = t.Events().size();
    seen.dropped = t.Dropped();
    return seen;
  };
  const Seen full = boot(true);
  const Seen quiet = boot(false);
  EXPECT_EQ(quiet.kept, sim::kTailTrace.tail);
  EXPECT_EQ(quiet.added, full.added);
  EXPECT_GE(quiet.dropped, 100'000u);
  EXPECT_EQ(full.dropped, 0u);
  EXPECT_EQ(quiet.text, full.text);
  EXPECT_EQ(quiet.json, full.json);
  EXPECT_FALSE(quiet.calls.empty());
  EXPECT_EQ(quiet.calls, full.calls);
}

}  // namespace
