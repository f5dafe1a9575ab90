// dxe-sim sweep [SCENARIO.toml] [--json] [--pairs | --attacks] [--image FILE.efi [--map FILE.map]]: fails each
// firmware call of a boot in turn, or each pair of calls; or changes each field of shared memory the driver reads.
#include <unistd.h>

#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "Commands.h"
#include "Host/Sweep/Attacks.h"
#include "Host/Sweep/Sweep.h"

namespace dxesim {
namespace {

struct SweepOptions {
  std::string scenario;
  std::string image;
  std::string map;
  bool json = false;
  bool pairs = false;
  bool attacks = false;
  CLI::App *command = nullptr;
};

int Sweep(const SweepOptions &o) {
  if (o.attacks && !o.image.empty()) {
    std::cerr << "dxe-sim: sweep --attacks runs the host build only; --image is not supported with it\n";
    return 2;
  }
  const std::optional<sim::Scenario> scenario = LoadScenarioOrReport(o.scenario, o.image, o.map);
  if (!scenario) return 2;
  if (o.attacks) {
    return RunReportingErrors([&] {
      const sim::AttackResult result = sim::RunAttacks(*scenario);
      if (o.json) {
        std::cout << sim::AttackJson(result).dump(2) << "\n";
      } else {
        sim::AttackText(result, std::cout);
      }
      return result.Failed() == 0 ? 0 : 1;
    });
  }
  return RunReportingErrors([&] {
    // Progress is for a person at a terminal: never into a pipe, a file or JSON.
    const bool showProgress = !o.json && isatty(STDERR_FILENO) == 1;
    size_t shown = SIZE_MAX;  // in hundredths, so that a long sweep writes a hundred updates
    const sim::SweepResult result = sim::RunSweep(*scenario, o.pairs, [&](size_t done, size_t total) {
      if (!showProgress || total == 0 || done * 100 / total == shown) return;
      shown = done * 100 / total;
      std::cerr << "\rsweep: " << done << "/" << total << " calls" << (done == total ? "\r\033[K" : "") << std::flush;
    });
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
    o->command->add_flag("--pairs", o->pairs,
                         "also fail every pair: each call of the boot in which the first failed, after it");
    auto *attacks = o->command->add_flag(
        "--attacks", o->attacks,
        "instead, learn every read the driver makes of memory others can change (in SMM, after ExitBootServices, "
        "after SMM ready-to-lock) and boot once per field and hostile value, written just before the read");
    attacks->excludes(o->command->get_option("--pairs"));
    o->command->add_option("--image", o->image, kImageHelp);
    o->command->add_option("--map", o->map, kMapHelp);
  };
  c.chosen = [o] { return o->command != nullptr && o->command->parsed(); };
  c.run = [o] { return Sweep(*o); };
  return c;
}

}  // namespace dxesim
