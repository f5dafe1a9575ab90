#include "Commands.h"

namespace dxesim {

std::vector<Command> AllCommands() {
  return {
      RunCommand(),
      SfdpCommand(),
  };
}

}  // namespace dxesim
