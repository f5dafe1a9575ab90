// dxe-sim sfdp FILE [--json]: the driver's generic-part identification against a
// part whose SFDP space is FILE, with a decode of its parameter headers and basic
// table, and warnings for what the driver will treat as unusable (exit status 1).
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

#include "Commands.h"
#include "Host/SpiFlash/SfdpProbe.h"

namespace dxesim {
namespace {

struct SfdpOptions {
  std::string file;
  bool json = false;
  CLI::App *command = nullptr;
};

int Run(const SfdpOptions &o) {
  std::ifstream in(o.file, std::ios::binary);
  if (!in) {
    std::cerr << "dxe-sim: cannot read SFDP image " << o.file << "\n";
    return 2;
  }
  const std::vector<uint8_t> sfdp{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const sim::SfdpProbe probe = sim::ProbeSfdp(sfdp);
  if (o.json) {
    std::cout << sim::SfdpProbeJson(probe, sfdp).dump(2) << "\n";
  } else {
    sim::SfdpProbeText(probe, sfdp, std::cout);
  }
  if (probe.abort) return 3;
  return sim::SfdpWarnings(probe, sfdp).empty() ? 0 : 1;
}

}  // namespace

Command SfdpCommand() {
  auto o = std::make_shared<SfdpOptions>();
  Command c;
  c.setup = [o](CLI::App &app) {
    o->command = app.add_subcommand("sfdp", "identify a generic SPI part from an SFDP dump as the driver does");
    o->command->add_option("file", o->file, "binary image of the part's SFDP space")->required();
    o->command->add_flag("--json", o->json, "print one JSON object");
  };
  c.chosen = [o] { return o->command != nullptr && o->command->parsed(); };
  c.run = [o] { return Run(*o); };
  return c;
}

}  // namespace dxesim
