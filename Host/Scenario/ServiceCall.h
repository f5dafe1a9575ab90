// How [[fault]] and [[tamper]] name a firmware call. Defined in Host/Platform/Faults.cpp,
// beside the service names; declared here, with the scenario's reading.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

class ScenarioSection;
struct Scenario;

// Checks service, read by the caller, and reads the "call" and "caller" keys of the
// section; fails naming the key for an unknown service or caller.
void LoadServiceCall(ScenarioSection &sec, const Scenario &s, const std::string &service, uint32_t &call,
                     std::string &caller);

}  // namespace sim
