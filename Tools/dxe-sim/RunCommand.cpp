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
  // The same options for `run` and, without a subcommand, for the implicit run:
  // dxe-sim board.toml --timeline boot.json.
  auto add = [o](CLI::App *target, const std::string &prefix) {
    target->add_option("scenario", o->scenario, prefix + "scenario file (TOML); the built-in default platform without one");
    target->add_flag("--json", o->json, prefix + "print one JSON object instead of the readable report");
    target->add_flag("--trace", o->trace, prefix + "include the ordered trace of everything the driver did");
    target->add_option("--image", o->image, prefix + kImageHelp);
    target->add_option("--map", o->map, prefix + kMapHelp);
    target->add_flag("--full-bytes", o->fullBytes,
                     prefix + "JSON: every byte of a lock box, not the first " + std::to_string(sim::kDumpPrefix) +
                         " with the length and SHA-256");
    target->add_option("--timeline", o->timeline,
                       prefix + "write the boot to FILE in the Trace Event Format (open it in Perfetto or chrome://tracing)");
  };
  c.setup = [o, add](CLI::App &app) {
    o->command = app.add_subcommand("run", "boot the driver on a scenario's platform (the default subcommand)");
    add(o->command, "");
    add(&app, "as run: ");
  };
  c.chosen = [o] { return o->command != nullptr && o->command->parsed(); };
  c.run = [o] { return Run(*o); };
  return c;
}

}  // namespace dxesim
