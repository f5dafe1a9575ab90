// Scenario settings of S3 resume support: the boot script PCDs and the modules that
// share the state record, the SMM communication protocol and its region table.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Uefi/Tables.h"

namespace sim {

// One entry of the SMM communication region table; the simulator backs each with memory.
struct CommRegionSpec {
  uint32_t type = EfiConventionalMemory;
  uint64_t pages = 1;
  bool smram = false;  // the entry names SMRAM holding another SMM module's data
};

// [boot_script.record]: fields of the shared record as the earlier module left them.
struct RecordSpec {
  bool any = false;               // the section is there
  std::optional<uint64_t> tableBase;
  bool tableInSmram = false;      // "smram": TablePages pages carved from SMRAM, holding SMM data
  std::optional<uint32_t> tableLength;
  std::optional<uint16_t> tablePages;
  std::optional<uint8_t> locked, runtimePhase;
};

// What the lock box service does with a request the message contract allows but the
// service refuses: strict refuses it; accept-all answers EFI_SUCCESS, does what it can,
// and keeps the status the strict service would have answered.
enum class LockBoxPolicy : uint8_t { Strict, AcceptAll };

struct S3Spec {
  // [boot_script]
  bool pcds = true;                    // tokens 0x30000 and 0x30001 exist in their token space
  bool stateByEarlierModule = false;   // a module before the driver made the shared record
  bool smmStateByEarlierModule = false;  // ... and the SMM copy
  bool smmStateFilled = false;           // ... which it filled with a table of its own
  bool dxeReadyToLockInstalled = false;  // EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL is there before start-up
  // What another module appends at AppendBootScript: the bytes, the TableLength they
  // add, and the pages of the table it allocates on its first append.
  std::vector<uint8_t> table = {0xAA, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x01, 0x00, 0x0C, 0x00, 0x80, 0x00, 0x00, 0x00, 0x5A, 0x00, 0x00};
  std::optional<uint32_t> tableLength;
  std::optional<uint16_t> tablePages;
  RecordSpec record;

  // [smm_communication]
  bool communicationProtocol = true;
  bool regionTable = true;
  uint32_t descriptorSize = 48;
  LockBoxPolicy lockBoxPolicy = LockBoxPolicy::Strict;
  std::vector<CommRegionSpec> regions{CommRegionSpec{}};
};

}  // namespace sim
