// dxe-sim sfdp FILE [--json] [--image FILE.efi [--map FILE.map]]: the driver's generic-part identification
// against a part whose SFDP space is FILE, with a decode of its parameter headers and
// basic table, and warnings for what the driver will treat as unusable (exit status 1).
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "Commands.h"
#include "Host/Scenario/InputFile.h"
#include "Host/SpiFlash/SfdpProbe.h"

namespace dxesim {
namespace {

struct SfdpOptions {
  std::string file;
  std::string image;
  std::string map;
  bool json = false;
  CLI::App *command = nullptr;
};

int Run(const SfdpOptions &o) {
  std::vector<uint8_t> sfdp;
  try {
    sfdp = sim::ReadInputFile(o.file, "SFDP image", sim::kSfdpLimit);
  } catch (const sim::ScenarioError &e) {
    std::cerr << "dxe-sim sfdp: " << e.what() << "\n";
    return 2;
  }
  if (!o.image.empty() && !LoadScenarioOrReport({}, o.image, o.map)) return 2;
  return RunReportingErrors([&] {
    const sim::SfdpProbe probe = sim::ProbeSfdp(sfdp, o.image);
    if (o.json) {
      std::cout << sim::SfdpProbeJson(probe, sfdp).dump(2) << "\n";
    } else {
      sim::SfdpProbeText(probe, sfdp, std::cout);
    }
    if (probe.abort) return 3;
    return sim::SfdpWarnings(probe, sfdp).empty() ? 0 : 1;
  });
}

}  // namespace

Command SfdpCommand() {
  auto o = std::make_shared<SfdpOptions>();
  Command c;
  c.setup = [o](CLI::App &app) {
    o->command = app.add_subcommand("sfdp", "identify a generic SPI part from an SFDP dump as the driver does");
    o->command->add_option("file", o->file, "binary image of the part's SFDP space")->required();
    o->command->add_flag("--json", o->json, "print one JSON object");
    o->command->add_option("--image", o->image, kImageHelp);
    o->command->add_option("--map", o->map, kMapHelp);
  };
  c.chosen = [o] { return o->command != nullptr && o->command->parsed(); };
  c.run = [o] { return Run(*o); };
  return c;
}

}  // namespace dxesim
