// The simulator's own machine code: the executable's text, where every service the
// platform serves lives.
#pragma once

#include <cstdint>

namespace sim {

bool InSimulatorCode(uint64_t address);

}  // namespace sim
