// dxe-sim run [SCENARIO.toml] [--json] [--trace] [--full-bytes] [--image FILE.efi [--map FILE.map]] [--timeline FILE]
#include <iostream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Commands.h"
#include "Host/Record/Digest.h"
#include "Host/Report/Report.h"

namespace dxesim {
namespace {

struct RunOptions {
  std::string scenario;
  std::string image;
  std::string map;
  bool json = false;
  bool trace = false;
  bool fullBytes = false;
  std::string timeline;
  CLI::App *command = nullptr;
};

int Run(const RunOptions &o) {
  std::optional<sim::Scenario> scenario = LoadScenarioOrReport(o.scenario, o.image, o.map);
  if (!scenario) return 2;
  scenario->keepTrace = o.trace;
  scenario->traceCallers = o.trace;
  OutputFile timeline("--timeline", o.timeline);
  if (!o.timeline.empty() && !timeline.Open()) return 2;
  return RunReportingErrors([&] {
    sim::BootRun run = sim::RunBoot(*scenario, [&](sim::Simulation &sim) {
      if (!o.timeline.empty()) sim.platform().EnableTimeline();
    });
    run.fullBytes = o.fullBytes;
    bool written = true;
    if (!o.timeline.empty()) {
      std::ostringstream events;
      run.sim->platform().timeline->Write(events);
      written = timeline.Finish(events.str());
    }
    if (o.json) {
      std::cout << sim::ReportJson(run, o.trace).dump(2) << "\n";
    } else {
      sim::ReportText(run, o.trace, std::cout);
    }
    // The report is still printed: only the timeline is lost.
    return written ? sim::ExitCode(run) : 2;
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
    target->add_option("--map", o->map, kMapHelp);
    target->add_flag("--full-bytes", o->fullBytes,
                     "JSON: every byte of a lock box, not the first " + std::to_string(sim::kDumpPrefix) +
                         " with the length and SHA-256");
    target->add_option("--timeline", o->timeline,
                       "write the boot to FILE in the Trace Event Format (open it in Perfetto or chrome://tracing)");
  };
  c.setup = [o, add](CLI::App &app) {
    o->command = app.add_subcommand("run", "boot the driver on a scenario's platform (the default subcommand)");
    add(app, o->command);
    // Without a subcommand, the same options apply to the implicit run: dxe-sim board.toml.
    app.add_option("scenario", o->scenario, "with no subcommand: the scenario file of run");
    app.add_flag("--json", o->json, "with no subcommand: JSON output of run");
    app.add_flag("--trace", o->trace, "with no subcommand: trace in the output of run");
    app.add_option("--image", o->image, std::string("with no subcommand: ") + kImageHelp);
    app.add_option("--map", o->map, std::string("with no subcommand: ") + kMapHelp);
    app.add_flag("--full-bytes", o->fullBytes, "with no subcommand: every lock box byte in the JSON of run");
  };
  c.chosen = [o] { return o->command != nullptr && o->command->parsed(); };
  c.run = [o] { return Run(*o); };
  return c;
}

}  // namespace dxesim
