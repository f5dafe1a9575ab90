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
      EXPECT_TRUE(IsKnownService(name)) << name << " (" << s.name << ") is no service a fault may name";
    }
  }
}

// A service that answers no status, or has no failure of its own, is no name a fault may give.
TEST(Faults, OnlyAServiceThatCanFailMayBeNamed) {
  struct Case {
    const char *service;
    bool loads;
  } const cases[] = {
      {"AllocatePool", true},       {"Pcd.Get64", true},       {"PciIo.Pci.Read", true},
      {"SmmLocateHandle", true},    {"RaiseTPL", false},       {"RestoreTPL", false},
      {"SmmRegisterProtocolNotify.Cancel", false},             {"HiiDatabase.(unmodelled)", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.service);
    const std::string text = std::string("[[fault]]\nservice = \"") + c.service + "\"\n";
    if (c.loads) {
      EXPECT_NO_THROW(Toml(text));
      continue;
    }
    try {
      (void)Toml(text);
      ADD_FAILURE() << "accepted";
    } catch (const ScenarioError &e) {
      EXPECT_NE(std::string(e.what()).find(std::string("unknown service \"") + c.service + "\""), std::string::npos)
          << e.what();
    }
  }
}
