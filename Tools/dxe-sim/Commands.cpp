#include "Commands.h"

namespace dxesim {

std::vector<Command> AllCommands() {
  return {
      RunCommand(),
      SweepCommand(),
  };
}

}  // namespace dxesim
