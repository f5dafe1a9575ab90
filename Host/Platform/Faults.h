// What a scenario's [[fault]] may name, and which of its faults a boot never fired.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Uefi/Types.h"

namespace sim {

struct Scenario;
class Platform;

// The n-th call of a service fails with the status given. With a caller, only the
// calls made from inside that driver function count.
struct FaultSpec {
  FaultSpec() = default;
  FaultSpec(std::string s, uint32_t n, uint64_t st, std::string c = {})
      : service(std::move(s)), call(n), status(st), caller(std::move(c)) {}
  std::string service;
  uint32_t call = 1;
  uint64_t status = EFI_DEVICE_ERROR;
  std::string caller;
};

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
