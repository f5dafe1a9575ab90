// dxe-sim run [SCENARIO.toml] [--json] [--trace] [--image FILE.efi]
#include <iostream>
#include <memory>

#include "Commands.h"
#include "Host/Core/Report.h"

namespace dxesim {
namespace {

struct RunOptions {
  std::string scenario;
  std::string image;
  bool json = false;
  bool trace = false;
  CLI::App *command = nullptr;
};

int Run(const RunOptions &o) {
  const std::optional<sim::Scenario> scenario = LoadScenarioOrReport(o.scenario, o.image);
  if (!scenario) return 2;
  return RunReportingErrors([&] {
    const sim::BootRun run = sim::RunBoot(*scenario);
    if (o.json) {
      std::cout << sim::ReportJson(run, o.trace).dump(2) << "\n";
    } else {
      sim::ReportText(run, o.trace, std::cout);
    }
    return sim::ExitCode(run);
  });
}

}  // namespace

Command RunCommand() {
  auto o = std::make_shared<RunOptions>();
  Command c;
  auto add = [o](CLI::App &app, CLI::App *target) {
    (void)app;
    target->add_option("scenario", o->scenario, "scenario file (TOML); the built-in default platform without one");
    target->add_flag("--json", o->json, "print one JSON object instead of the readable report");
    target->add_flag("--trace", o->trace, "include the ordered trace of everything the driver did");
    target->add_option("--image", o->image, kImageHelp);
  };
  c.setup = [o, add](CLI::App &app) {
    o->command = app.add_subcommand("run", "boot the driver on a scenario's platform (the default subcommand)");
    add(app, o->command);
    // Without a subcommand, the same options apply to the implicit run: dxe-sim board.toml.
    app.add_option("scenario", o->scenario, "with no subcommand: the scenario file of run");
    app.add_flag("--json", o->json, "with no subcommand: JSON output of run");
    app.add_flag("--trace", o->trace, "with no subcommand: trace in the output of run");
    app.add_option("--image", o->image, std::string("with no subcommand: ") + kImageHelp);
  };
  c.chosen = [o] { return o->command != nullptr && o->command->parsed(); };
  c.run = [o] { return Run(*o); };
  return c;
}

}  // namespace dxesim
