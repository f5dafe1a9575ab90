#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "Host/Report/Report.h"
#include "Host/Sweep/Sweep.h"

namespace {

// A free of memory the firmware never handed out, made while the graphics driver's
// Query runs: the report puts it in the firmware list with its phase, and the sweep's
// judge fails the boot for it.
TEST(MisuseReport, AFlaggedMisuseIsListedByKindWithItsPhaseAndFailsTheBoot) {
  sim::BootRun run = sim::RunBoot(sim::LoadScenarioText(""));
  sim::Simulation &s = *run.sim;
  int notPool = 0;
  ASSERT_EQ(s.Run("query 9", [&] { (void)s.platform().bootServices.FreePool(&notPool); }).outcome,
            sim::Outcome::Completed);

  const nlohmann::json j = sim::ReportJson(run, false);
  ASSERT_EQ(j["firmware_misuse"].size(), 1u);
  EXPECT_EQ(j["firmware_misuse"][0]["phase"], "query 9");
  EXPECT_NE(j["firmware_misuse"][0]["text"].get<std::string>().find("FreePool"), std::string::npos);
  EXPECT_TRUE(j["device_misuse"].empty());
  EXPECT_TRUE(j["peer_complaints"].empty());
  EXPECT_TRUE(j["allowed_by_design"].empty());

  std::ostringstream text;
  sim::ReportText(run, false, text);
  EXPECT_NE(text.str().find("Misuse flagged:\n  firmware: FreePool"), std::string::npos) << text.str();

  const std::vector<std::string> problems = sim::JudgeBoot(run, sim::SweepExpectation{});
  ASSERT_FALSE(problems.empty());
  EXPECT_EQ(problems.back().rfind("firmware misuse: FreePool", 0), 0u) << problems.back();
}

// A platform that starts the image above the TPL its services allow: both reports note
// it once as the platform's doing, and no flag charges the driver for it.
TEST(MisuseReport, AnEntryTplAboveTheServicesIsNotedOnceAsThePlatformsDoing) {
  sim::BootRun run = sim::RunBoot(sim::LoadScenarioText("[firmware]\ntpl = 31\n"));
  const nlohmann::json j = sim::ReportJson(run, false);
  EXPECT_TRUE(j["firmware_misuse"].empty()) << j["firmware_misuse"].dump();
  ASSERT_EQ(j["platform_notes"].size(), 1u);
  const std::string note = j["platform_notes"][0];
  EXPECT_EQ(note.rfind("the platform ran the image entry at TPL 31, above the 16 that", 0), 0u) << note;

  std::ostringstream text;
  sim::ReportText(run, false, text);
  EXPECT_NE(text.str().find("The platform's own doing (not the driver's):\n  " + note + "\n"), std::string::npos);
  EXPECT_EQ(text.str().find("Misuse flagged:"), std::string::npos);
  EXPECT_TRUE(sim::JudgeBoot(run, sim::SweepExpectation{}).empty());

  sim::BootRun plain = sim::RunBoot(sim::LoadScenarioText(""));
  EXPECT_FALSE(sim::ReportJson(plain, false).contains("platform_notes"));
}

}  // namespace
