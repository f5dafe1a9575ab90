// What the graphics driver, the consumer of the configuration protocol, checks of the
// blocks it receives and gives back.
#pragma once

#include <vector>

#include "Host/Platform/Simulation.h"

namespace sim {

// A successful Query's block, as the graphics driver reads it.
void CheckReceivedBlock(Platform &p, const QueryRecord &q);

// Response frees the block given back when it succeeded with no action, else nothing:
// the frees after the first freesBefore are the Response's.
void CheckResponseFreed(Platform &p, const QueryRecord &q, size_t freesBefore, bool mustFree);

}  // namespace sim
