#include "Commands.h"

namespace dxesim {

std::vector<Command> AllCommands() {
  return {
      RunCommand(),
      FlashMapCommand(),
      SfdpCommand(),
      SweepCommand(),
  };
}

}  // namespace dxesim
