// What the graphics driver, the consumer of the configuration protocol, checks of the
// blocks it receives and gives back.
#pragma once

#include <vector>

#include "Host/Core/Simulation.h"

namespace sim {

// A successful Query's block, as the graphics driver reads it.
void CheckReceivedBlock(Platform &p, const QueryRecord &q);

// The live allocations, in address order, to compare across a Response.
std::vector<uint64_t> LiveAddresses(const Platform &p);
// Response frees the block given back when it succeeded with no action, else nothing.
void CheckResponseFreed(Platform &p, const QueryRecord &q, const std::vector<uint64_t> &before, bool mustFree);

}  // namespace sim
