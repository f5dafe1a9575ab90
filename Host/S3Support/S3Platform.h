// What S3 resume support meets on the platform: EFI_SMM_COMMUNICATION_PROTOCOL with
// the SMM lock box service behind it, the SMM communication region table, and the
// other firmware modules that share the boot script state record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Guid/BootScript.h"
#include "Protocol/SmmCommunication.h"
#include "Uefi/Tables.h"

namespace sim {

class Platform;
class Simulation;
struct Scenario;

// How far a reader of the SMM communication region table goes: its first 16 entries, in a
// table whose descriptors are at most 256 bytes long (16 of them fill a page).
inline constexpr size_t kRegionTableWalked = 16;
inline constexpr uint32_t kLongestRegionDescriptor = 256;

// A block the lock box service keeps, as saved.
struct LockBox {
  EFI_GUID guid{};
  uint64_t address = 0;  // where it was saved from
  std::vector<uint8_t> bytes;
  uint64_t attributes = 0;
  bool attributesAsked = false;  // a set-attributes request for it was sent, answered or not
};

// One message as the service received it, decoded, with the status it wrote back.
struct LockBoxMessage {
  uint64_t commSize = 0;
  std::string location;  // "region N", "SMRAM", or "local" (the driver's own buffer)
  EFI_GUID headerGuid{};
  uint64_t messageLength = 0;
  uint32_t command = 0;
  uint32_t dataLength = 0;
  EFI_GUID guid{};
  uint64_t field56 = 0;  // Buffer, or Attributes for set-attributes
  uint64_t length = 0;   // save and restore only
  uint64_t returnStatus = 0;
  uint64_t communicateStatus = 0;
  // An accept-all service: what the strict one would have answered, and why; unset
  // when it would have accepted too.
  std::optional<uint64_t> strictStatus;
  std::string strictReason;
  bool decoded = false;  // the request fields were there to read
};

class S3Platform {
 public:
  explicit S3Platform(Platform &p) : platform_(p) {}

  // Zeroed memory a platform component owns for the boot; the service may use it.
  uint8_t *NewMemory(uint64_t size);
  // Memory the service can reach: the firmware's live allocations and the components'.
  bool Accessible(uint64_t address, uint64_t size) const;

  // The region table's entries, with the memory behind each.
  struct Region {
    uint32_t type;
    uint64_t start, pages;
    bool described;             // its descriptor is long enough to hold every field
    std::vector<uint8_t> seen;  // the buffer as the service left it after its last answer
  };
  std::vector<Region> regions;
  const Region *ContractRegion() const;

  // The lock box service: validates the message in CommBuffer and answers it.
  EFI_STATUS Communicate(void *commBuffer, UINTN *commSize);
  // Around every Communicate, also one that fails: where the buffer lies, and whether
  // the driver wrote past its message.
  void BeforeDelivery(void *commBuffer, const UINTN *commSize);
  void AfterDelivery(void *commBuffer);
  std::vector<LockBox> lockBoxes;
  std::vector<LockBoxMessage> messages;
  bool communicationInstalled = false;
  bool acceptAll = false;  // the service accepts what the strict one refuses

  // "another module" appending the scenario's records through the shared state record.
  void AppendBootScript(const Scenario &s);
  // What that module wrote, as it knows it: the table, its pages, the TableLength it
  // left, the bytes from the table's start, and whether it appended after the lock.
  struct Written {
    uint64_t base = 0;
    uint16_t pages = 0;
    uint32_t length = 0;
    std::vector<uint8_t> bytes;
    bool afterLock = false;
  } written;
  // The same as it stood at the lock, kept at the module's first append after it: the
  // lock boxes hold that state, not what was appended later. Unset while nothing was.
  std::optional<Written> writtenAtLock;
  std::optional<uint64_t> tableBaseAtLock;  // the record's TableBase then
  // The table was locked: a save of the table or its base reached the service.
  bool tableSaved = false;
  // The shared record as an earlier module left it, and the SMRAM a table of it names
  // (as the earlier module left it: nothing may change it).
  BOOT_SCRIPT_TABLE_STATE earlierRecord{};
  std::vector<uint8_t> smramTable;
  // PcdBootScriptSmmStateAddress before start-up, and the SMM copy it named then.
  uint64_t smmCopyAtStart = 0;
  BOOT_SCRIPT_TABLE_STATE smmCopyBytesAtStart{};
  bool dxeReadyToLock = false;  // EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL was installed
  bool smmReadyToLock = false;  // EFI_SMM_READY_TO_LOCK_PROTOCOL was installed in SMM
  // DXE ready-to-lock came first and the shared record then was one the driver's SMM
  // side closes and locks (SharedRecordLockable).
  bool sharedRecordLockable = false;
  bool SharedRecordLockable() const;
  bool SmmCopyShared() const;
  bool smmBootEnd = false;      // SMM exit boot services or legacy boot came after it
  // PcdBootScriptStateAddress before start-up: non-zero when an earlier module made the record.
  uint64_t recordAtStart = 0;

 private:
  // One lock box request being answered: its bytes (ReturnStatus at 8) and the record.
  struct Request {
    uint8_t *bytes;
    LockBoxMessage &m;
  };
  void Answer(uint8_t *message, LockBoxMessage &m);
  bool DecodeRequest(const Request &r);
  void SetReturnStatus(const Request &r, uint64_t status);
  bool Refuse(const Request &r, uint64_t status, const std::string &why, bool misuse);
  void Save(const Request &r, LockBox *box);
  void SetAttributes(const Request &r, LockBox &box);
  void Restore(const Request &r, const LockBox &box);
  Region *RegionHolding(uint64_t address);
  std::string Location(uint64_t address) const;
  Platform &platform_;
  std::vector<std::pair<uint64_t, uint64_t>> memory_;
};

// The interface the driver locates; owner finds the service behind it.
struct SmmCommunicationInterface {
  EFI_SMM_COMMUNICATION_PROTOCOL protocol;
  S3Platform *owner;
};

// Lock box names for the GUIDs the boot script support uses; empty for others.
std::string LockBoxName(const EFI_GUID &guid);
const char *LockBoxCommandName(uint32_t command);

// Boot events of this area.
void DriveAppendBootScript(Simulation &sim);
void DriveDxeSmmReadyToLock(Simulation &sim);
void DriveSmmReadyToLock(Simulation &sim);
void DriveSmmExitBootServices(Simulation &sim);
void DriveSmmLegacyBoot(Simulation &sim);

}  // namespace sim
