// dxe-sim sweep [SCENARIO.toml] [--json] [--image FILE.efi]: fails each firmware call of a boot in turn.
#include <iostream>
#include <memory>

#include "Commands.h"
#include "Host/Sweep/Sweep.h"

namespace dxesim {
namespace {

struct SweepOptions {
  std::string scenario;
  std::string image;
  bool json = false;
  CLI::App *command = nullptr;
};

int Sweep(const SweepOptions &o) {
  const std::optional<sim::Scenario> scenario = LoadScenarioOrReport(o.scenario, o.image);
  if (!scenario) return 2;
  return RunReportingErrors([&] {
    const sim::SweepResult result = sim::RunSweep(*scenario);
    if (o.json) {
      std::cout << sim::SweepJson(result).dump(2) << "\n";
    } else {
      sim::SweepText(result, std::cout);
    }
    return result.Failed() == 0 ? 0 : 1;
  });
}

}  // namespace

Command SweepCommand() {
  auto o = std::make_shared<SweepOptions>();
  Command c;
  c.setup = [o](CLI::App &app) {
    o->command = app.add_subcommand(
        "sweep", "boot once per firmware-service call of a boot, with that one call failing, and judge each boot");
    o->command->add_option("scenario", o->scenario, "scenario file (TOML); the built-in default platform without one");
    o->command->add_flag("--json", o->json, "print one JSON object instead of the table");
    o->command->add_option("--image", o->image, kImageHelp);
  };
  c.chosen = [o] { return o->command != nullptr && o->command->parsed(); };
  c.run = [o] { return Sweep(*o); };
  return c;
}

}  // namespace dxesim
