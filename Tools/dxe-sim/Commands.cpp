#include "Commands.h"

namespace dxesim {

std::vector<Command> AllCommands() {
  return {
      RunCommand(),
      FlashMapCommand(),
  };
}

}  // namespace dxesim
