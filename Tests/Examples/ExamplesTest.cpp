#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "Host/Platform/Simulation.h"

namespace {

std::vector<std::string> ExampleFiles() {
  std::vector<std::string> files;
  const std::filesystem::path dir = std::filesystem::path(DXE_SOURCE_DIR) / "Examples";
  // A missing directory gives an empty list, which the test reports as a failure.
  if (!std::filesystem::exists(dir)) return files;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".toml") files.push_back(e.path().string());
  }
  // Directory order is unspecified; sorting keeps runs comparable.
  std::sort(files.begin(), files.end());
  return files;
}

// Every example loads and boots without crashing, hanging or doing anything the
// platform refuses; a halt is an outcome an example may show.
TEST(Examples, EveryExampleBootsCleanly) {
  const auto files = ExampleFiles();
  ASSERT_FALSE(files.empty());
  for (const std::string &file : files) {
    SCOPED_TRACE(file);
    sim::BootRun run = sim::RunBoot(sim::LoadScenarioFile(file));
    if (run.sim->abort) {
      EXPECT_EQ(run.sim->abort->outcome, sim::Outcome::Halted) << run.sim->abort->detail;
    }
    const sim::Platform &p = run.sim->platform();
    for (const auto &e : p.trace.Events()) {
      // A fault passes if a misuse with the same text carries a reason for being allowed.
      const bool allowed = std::any_of(p.misuse.begin(), p.misuse.end(), [&](const sim::Misuse &m) {
        return m.allowedBecause != nullptr && m.text == e.text;
      });
      EXPECT_TRUE(e.kind != sim::TraceKind::Fault || allowed) << e.text;
    }
    EXPECT_TRUE(run.leaks.empty());
  }
}

}  // namespace
