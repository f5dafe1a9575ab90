/*
 * Loads scenarios for the subcommands, turns exceptions into one line on stderr with nothing
 * returned or status 2, and lists the commands in a fixed order.
 */
#include "Commands.h"

#include "Host/Core/DriverCall.h"

#include <iostream>

namespace dxesim {

std::optional<sim::Scenario> LoadScenarioOrReport(const std::string &path, const std::string &image) {
  std::optional<sim::Scenario> s;
  try {
    s = path.empty() ? sim::DefaultScenario() : sim::LoadScenarioFile(path);
  } catch (const sim::ScenarioError &e) {
    std::cerr << "dxe-sim: " << (path.empty() ? "built-in scenario" : path) << ": " << e.what() << "\n";
    return std::nullopt;
  }
  if (image.empty()) return s;
  // The result is dropped: the call is made for its exception, so a bad image is reported before
  // its name enters the scenario.
  try {
    (void)sim::ShippedImage(image);
  } catch (const std::exception &e) {
    std::cerr << "dxe-sim: --image: " << e.what() << "\n";
    return std::nullopt;
  }
  s->image = image;
  return s;
}

int RunReportingErrors(const std::function<int()> &body) {
  try {
    return body();
  } catch (const std::exception &e) {
    std::cerr << "dxe-sim: " << e.what() << "\n";
    return 2;
  }
}

std::vector<Command> AllCommands() {
  return {
      RunCommand(),
      FlashMapCommand(),
      SfdpCommand(),
      SweepCommand(),
  };
}

}  // namespace dxesim
