// The subcommands of dxe-sim; each lives in a file of its own.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <vector>

namespace dxesim {

struct Command {
  std::function<void(CLI::App &)> setup;
  std::function<bool()> chosen;
  std::function<int()> run;
};

// "run" comes first: it is what dxe-sim does without a subcommand.
std::vector<Command> AllCommands();
Command RunCommand();
Command FlashMapCommand();
Command SfdpCommand();
Command SweepCommand();

}  // namespace dxesim
