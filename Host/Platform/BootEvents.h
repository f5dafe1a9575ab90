// Boot events a scenario can drive after start-up, by name.
#pragma once

#include <string>
#include <vector>

namespace sim {

class Simulation;

struct BootEvent {
  const char *name;
  const char *description;
  void (*drive)(Simulation &sim);
};

const std::vector<BootEvent> &BootEvents();
const BootEvent *FindBootEvent(const std::string &name);

}  // namespace sim
