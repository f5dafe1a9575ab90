// The graphics driver, the caller of the configuration protocol: its Query and Response
// calls, and what it checks of the blocks it receives and gives back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Host/Display/State.h"
#include "Host/Platform/Simulation.h"
#include "Protocol/PlatformToDriverConfiguration.h"

namespace sim {

// The protocol the driver installed, as a graphics driver locates it; null if none.
EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL *ConfigurationProtocol(Simulation &sim);
// A Query that did not return (returned false) leaves nothing of its answer in the record.
QueryRecord Query(Simulation &sim, EFI_HANDLE controller, uint64_t instance, const std::string &name = "");
// Gives a queried block back; the graphics driver no longer holds it afterwards. No
// status when the Response did not return.
std::optional<uint64_t> Respond(Simulation &sim, QueryRecord &q,
                 EFI_PLATFORM_CONFIGURATION_ACTION action = EfiPlatformConfigurationActionNone);

// A successful Query's block, as the graphics driver reads it.
void CheckReceivedBlock(Platform &p, const QueryRecord &q);

// Response frees the block given back when it succeeded with no action, else nothing:
// the frees after the first freesBefore are the Response's.
void CheckResponseFreed(Platform &p, const QueryRecord &q, size_t freesBefore, bool mustFree);

}  // namespace sim
