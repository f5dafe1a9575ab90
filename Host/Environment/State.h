// What the producer of the address registration protocol keeps for a boot.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

// An address the driver handed to the protocol.
struct AddressRegistration {
  bool registered;  // false: withdrawn
  uint64_t address;
};

struct EnvironmentState {
  std::vector<AddressRegistration> addressRegistrations;  // in order
  std::vector<uint64_t> refusedRegistrations;  // the addresses whose registration a fault refused
  // The protocol a boot event installs when the scenario makes it late.
  void *lateAddressRegistration = nullptr;
};

}  // namespace sim
