// The image entry's steps as the report names them: where a boot stopped, and what a
// failed module entry left behind.
#include <nlohmann/json.hpp>

#include "Host/Report/Report.h"
#include "SimTest.h"

using namespace simtest;

namespace {

nlohmann::json Json(const sim::BootRun &run) { return sim::ReportJson(run, false); }

std::vector<std::string> StepsSeen(const nlohmann::json &j) {
  std::vector<std::string> out;
  for (const auto &s : j["entry_steps"]) out.push_back(s);
  return out;
}

}  // namespace

// A kept trace marks each step as the driver's stack shows it, in order.
TEST(EntrySteps, ABootSeesTheStepsInOrderAndTheModuleEntryLast) {
  sim::Scenario scenario = sim::DefaultScenario();
  scenario.traceCallers = true;
  const sim::BootRun run = sim::RunBoot(scenario);
  std::vector<std::string> steps;
  for (const sim::TraceEvent &e : run.sim->platform().trace.Events()) {
    for (const sim::EntryStep &step : sim::EntrySteps()) {
      if (e.kind == sim::TraceKind::Note && e.text == sim::StepLabel(step)) steps.push_back(e.text);
    }
  }
  ASSERT_FALSE(steps.empty());
  // The first two steps make no service call.
  EXPECT_EQ(steps.front(), "start-up step 3 InitializeDebugMask");
  EXPECT_EQ(steps.back(), "module entry DisplayConfigEntryPoint");
  int last = 0;
  for (const std::string &s : steps) {
    if (s.rfind("start-up step ", 0) != 0) continue;
    const int n = std::stoi(s.substr(14));
    EXPECT_GT(n, last) << s;
    last = n;
  }
  EXPECT_EQ(last, 14);
  const std::vector<std::string> listed = StepsSeen(Json(run));
  EXPECT_EQ(listed.size(), 15u);
  EXPECT_EQ(listed.back(), "module entry DisplayConfigEntryPoint");
  EXPECT_EQ(sim::ExitCode(run), 0);
}

// Each stop names the step it happened in, read from the driver's stack at the time.
TEST(EntrySteps, AStopNamesItsStep) {
  struct Case {
    const char *toml;
    const char *step;
    int exit;
  } cases[] = {
      {"[cpu]\nhalt = \"stop\"\n[[fault]]\nservice = \"InstallProtocolInterface\"\ncaller = \"InitializeHeapList\"\n"
       "status = \"EFI_OUT_OF_RESOURCES\"\n",
       "start-up step 8 InitializeHeapList", 4},
      {"[cpu]\nhalt = \"stop\"\n[[fault]]\nservice = \"InstallProtocolInterface\"\n"
       "caller = \"DisplayConfigEntryPoint\"\nstatus = \"EFI_OUT_OF_RESOURCES\"\n"
       "[[fault]]\nservice = \"CloseEvent\"\ncaller = \"S3SaveLibraryFinalize\"\n",
       "finaliser step 8 S3SaveLibraryFinalize", 4},
  };
  for (const Case &c : cases) {
    const sim::BootRun run = sim::RunBoot(Toml(c.toml));
    ASSERT_TRUE(run.sim->abort) << c.toml;
    EXPECT_EQ(run.sim->abortStep, c.step) << c.toml;
    EXPECT_EQ(Json(run)["abort"]["step"], c.step);
    EXPECT_EQ(sim::ExitCode(run), c.exit) << c.toml;
  }
}

TEST(EntrySteps, AFailedModuleEntryListsWhatTheFinalisersWithdrewAndWhatStays) {
  const sim::BootRun run = sim::RunBoot(Toml(
      "[[fault]]\nservice = \"InstallProtocolInterface\"\ncaller = \"DisplayConfigEntryPoint\"\n"
      "status = \"EFI_OUT_OF_RESOURCES\"\n"));
  ASSERT_FALSE(run.sim->abort);
  EXPECT_EQ(sim::ExitCode(run), 6);
  const nlohmann::json j = Json(run);
  std::vector<std::string> finalisers;
  for (const auto &f : j["finalisers"]) finalisers.push_back(f["step"]);
  ASSERT_FALSE(finalisers.empty());
  EXPECT_EQ(finalisers.front(), "finaliser step 1 BdsStringsFinalize");
  EXPECT_EQ(finalisers.back(), "finaliser step 10 FinalizeDebugMask");
  EXPECT_EQ(j["finalisers"].back()["calls"][0], "UninstallMultipleProtocolInterfaces -> EFI_SUCCESS");
  // The two list protocols stay published; the debug mask protocol is gone.
  const std::string held = j["still_held"].dump();
  EXPECT_NE(held.find("F4540D21-18C6-4E74-BC2D-3C6FA08D8BC6"), std::string::npos) << held;
  EXPECT_NE(held.find("AF62673D-DEDA-43AE-8F03-9C2D89FD78DA"), std::string::npos) << held;
}
