// What a scenario's [[fault]] may name, and which of its faults a boot never fired.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct Scenario;
class Platform;
struct FaultSpec;

// A firmware service as the trace names it ("AllocatePool", "Pcd.Get64", ...), with a
// row in kServices that a fault may name.
bool IsKnownService(const std::string &name);
// A function the scenario's driver variant exports under that name.
bool IsDriverFunction(const Scenario &s, const std::string &name);

// The faults of a boot that were never injected, in scenario order.
std::vector<FaultSpec> UnfiredFaults(const Platform &p);
// "call 3 of AllocatePool from DisplayConfigEntryPoint"
std::string FaultText(const FaultSpec &f);

}  // namespace sim
