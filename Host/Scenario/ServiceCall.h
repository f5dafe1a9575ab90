// How [[fault]] and [[tamper]] name a firmware call. Apart from Host/Platform/Faults.h
// (where it is defined, beside the service names) so that the platform's header needs
// no TOML library.
#pragma once

#include <cstdint>
#include <string>

#include "Host/Scenario/ScenarioReader.h"

namespace sim {

struct Scenario;

// Checks service, read by the caller, and reads the "call" and "caller" keys; fails
// naming the key for an unknown service or caller.
void LoadServiceCall(ScenarioReader &r, const toml::table &t, const std::string &path, const Scenario &s,
                     const std::string &service, uint32_t &call, std::string &caller);

}  // namespace sim
