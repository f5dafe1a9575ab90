// What the display side of the platform holds for a boot: the PCI controllers, what the
// driver read of the display status byte, and the graphics driver's queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Uefi/Types.h"

namespace sim {

// A PCI controller, for the graphics driver that queries the driver about it.
struct Controller {
  std::string name;
  EFI_HANDLE handle;
  uint16_t vendor, device;
  uint32_t classCode;
};

// What the graphics driver leaves in Query's out-values before the call, so that the
// report can tell a value the driver never wrote from one it set to NULL.
inline constexpr uint64_t kNotWrittenByDriver = 0xDEADDEADDEADDEADULL;

struct QueryRecord {
  std::string controller;
  EFI_HANDLE controllerHandle = nullptr;
  uint64_t instance = 0;
  bool called = false;  // false: no configuration protocol was installed to call
  bool returned = false;  // false: Query did not return, and nothing below is its answer
  uint64_t status = 0;
  const EFI_GUID *typeGuid = nullptr;
  void *block = nullptr;
  uint64_t blockSize = 0;
  std::vector<uint8_t> blockBytes;  // copied when the Query succeeded
  uint32_t blockMemoryType = 0;
  std::optional<uint64_t> responseStatus;
};

struct DisplayState {
  std::vector<Controller> controllers;
  std::vector<uint8_t> displayStatusReads;  // each value the driver read, in order
  std::vector<QueryRecord> queries;         // those the graphics driver made after the entry
};

}  // namespace sim
