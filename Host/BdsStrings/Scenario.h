// Scenario parts for the HII protocols and the boot manager's shared components.
#pragma once

namespace sim {

struct HiiSpec {
  bool database = true;
  bool string = true;
};

struct BdsSpec {
  bool sharedStatePresent = false;     // another driver installed the record already
  bool awaitedProtocolPresent = false;
};

}  // namespace sim
