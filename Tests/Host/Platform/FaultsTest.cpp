// The names a [[fault]] may give are the names the simulated firmware traces.
#include <filesystem>

#include "Host/Platform/Faults.h"
#include "SimTest.h"

using namespace sim;
using namespace simtest;

TEST(Faults, EveryServiceABootCallsIsKnownByName) {
  std::vector<Scenario> scenarios{DefaultScenario()};
  for (const auto &entry : std::filesystem::directory_iterator(SourcePath("Examples"))) {
    if (entry.path().extension() == ".toml") scenarios.push_back(LoadScenarioFile(entry.path().string()));
  }
  for (const Scenario &s : scenarios) {
    const BootRun run = RunBoot(s);
    for (const TraceEvent &e : run.sim->platform().trace.Events()) {
      if (e.kind != TraceKind::Call) continue;
      const std::string name = e.name;
      // The TPL services cannot fail; a fault on them has nothing to inject.
      if (name == "RaiseTPL" || name == "RestoreTPL") continue;
      EXPECT_TRUE(IsKnownService(name)) << name << " (" << s.name << ") is missing from KnownServices()";
    }
  }
}
