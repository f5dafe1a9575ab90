// dxe-sim: boots DisplayConfigDxe on a simulated platform and reports what it did.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "Commands.h"

int main(int argc, char **argv) {
  // Closed, its number would go to the first file dxe-sim opens, and the report with it.
  if (fcntl(STDOUT_FILENO, F_GETFD) < 0) {
    std::cerr << "dxe-sim: standard output is closed: the report cannot be written\n";
    return 2;
  }
  CLI::App app{"dxe-sim: run DisplayConfigDxe on a simulated AMD APU platform"};
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", std::string("dxe-sim ") + DXE_SIM_VERSION);
  app.footer(dxesim::kExitCodes);
  std::vector<dxesim::Command> commands = dxesim::AllCommands();
  for (auto &c : commands) c.setup(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    return dxesim::FinishStdout(app.exit(e) == 0 ? 0 : 2);
  }
  for (auto &c : commands) {
    if (c.chosen()) return dxesim::FinishStdout(c.run());
  }
  // No subcommand: run the built-in default platform.
  return dxesim::FinishStdout(commands.front().run());
}
