// Scenario parts of the arrangements shared between drivers.
#pragma once

#include "Host/Scenario/Presence.h"
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

// The data of one "HEAP" GUID HOB.
struct HeapHobSpec {
  uint32_t signature = 0x50414548;  // "HEAP"
  uint32_t tag = 0;                 // the 4 uninterpreted bytes at offset 4
  std::optional<uint32_t> payloadSize;  // absent: the payload's length
  uint8_t memoryKind = 4;
  uint8_t importFlag = 1;
  std::vector<uint8_t> payload;
};

// [address_registration], [lists], [[heap_hob]]: arrangements shared between drivers.
struct SharedSpec {
  Presence addressRegistration = Presence::Present;
  bool heapListPresent = false;    // another driver published the heap list already
  bool sharedListPresent = false;  // ... and the shared list
  std::vector<HeapHobSpec> heapHobs;
};

}  // namespace sim
