// Scenario parts for the HII protocols and the boot manager's shared components.
#pragma once

#include "Host/Scenario/Presence.h"

namespace sim {

struct HiiSpec {
  bool database = true;
  bool string = true;
};

struct BdsSpec {
  bool sharedStatePresent = false;     // another driver installed the record already
  Presence awaitedProtocol = Presence::Absent;  // the protocol the boot-manager strings await
};

}  // namespace sim
