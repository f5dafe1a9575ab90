// The SMM lock box service behind EFI_SMM_COMMUNICATION_PROTOCOL, written from the
// message contract: a lock box header GUID, MessageLength covering the request within
// CommSize, DataLength equal to MessageLength, a known command with its own length.
// Save copies the bytes from the given address; set-attributes keeps the bits; a
// restore in place is allowed only for a block marked LOCK_BOX_RESTORE_IN_PLACE. The
// request's status goes into ReturnStatus; Communicate's own status says only whether
// the message reached the service. An accept-all service answers EFI_SUCCESS to what
// the strict one refuses and does what it safely can (a second save replaces the block,
// a restore ignores the attribute), so a boot shows what the driver alone enforces.
#include <algorithm>
#include <array>
#include <cstring>

#include "Guid/BootScript.h"
#include "Guid/LockBox.h"
#include "Host/Report/GuidNames.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Report/Status.h"
#include "Host/Firmware/Service.h"
#include "Host/S3Support/S3Platform.h"
#include "Host/S3Support/Scenario.h"

namespace sim {
namespace {

constexpr uint64_t kRequestOffset = sizeof(EFI_SMM_COMMUNICATE_HEADER);
constexpr uint64_t kKnownAttributes = LOCK_BOX_RESTORE_IN_PLACE;
constexpr uint64_t kUnanswered = 0xFFFFFFFFFFFFFFFFULL;  // what the sender presets ReturnStatus to

uint64_t Read64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint32_t Read32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

LockBox *FindBox(std::vector<LockBox> &boxes, const EFI_GUID &guid) {
  for (LockBox &b : boxes) {
    if (SameGuid(b.guid, guid)) return &b;
  }
  return nullptr;
}

}  // namespace

std::string LockBoxName(const EFI_GUID &guid) {
  for (const EFI_GUID *box : {&gBootScriptDataLockBoxGuid, &gBootScriptTableBaseLockBoxGuid,
                              &gBootScriptBootTimeLockBoxGuid, &gBootScriptSmmStateLockBoxGuid}) {
    if (SameGuid(*box, guid)) return GuidName(guid);
  }
  return "";
}

const char *LockBoxCommandName(uint32_t command) {
  switch (command) {
    case LOCK_BOX_CMD_SAVE:
      return "save";
    case LOCK_BOX_CMD_RESTORE:
      return "restore";
    case LOCK_BOX_CMD_SET_ATTRIBUTES:
      return "set-attributes";
    default:
      return "unknown";
  }
}

uint8_t *S3Platform::NewMemory(uint64_t size) {
  auto *p = static_cast<uint8_t *>(platform_.HandOut(size, "memory of the S3 platform"));
  memory_.emplace_back(reinterpret_cast<uint64_t>(p), size);
  return p;
}

bool S3Platform::Accessible(uint64_t address, uint64_t size) const {
  if (size > UINT64_MAX - address) return false;
  if (const Allocation *a = platform_.memory.Find(address)) {
    if (address + size <= a->address + a->size) return true;
  }
  for (const auto &[start, length] : memory_) {
    if (address >= start && address + size <= start + length) return true;
  }
  return platform_.memory.InSmram(address, size);
}

// The region the contract names as the communication buffer: the first conventional
// memory entry of at least 80 bytes among the first 16, in table order, in a table
// whose descriptors are at most 256 bytes long (a reader walks no further); null when
// none qualifies. In SMM it must also lie outside SMRAM without wrapping, and without
// the SMRAM HOB the driver cannot tell: then there is none.
const S3Platform::Region *S3Platform::ContractRegion() const {
  if (platform_.scenario.Part<S3Spec>().descriptorSize > kLongestRegionDescriptor) return nullptr;
  if (platform_.inSmm && !platform_.scenario.smramHob) return nullptr;
  for (size_t i = 0; i < regions.size() && i < kRegionTableWalked; ++i) {
    const Region &r = regions[i];
    if (platform_.inSmm && (r.pages > (UINT64_MAX - r.start) / EFI_PAGE_SIZE ||
                            platform_.memory.TouchesSmram(r.start, r.pages * EFI_PAGE_SIZE))) {
      continue;
    }
    if (r.described && r.type == EfiConventionalMemory && r.pages * EFI_PAGE_SIZE >= 80) return &r;
  }
  return nullptr;
}

namespace {
bool Holds(const S3Platform::Region &r, uint64_t address) {
  const uint64_t span = r.pages == 0 ? 1 : r.pages * EFI_PAGE_SIZE;
  return address >= r.start && address < r.start + span;
}
}  // namespace

S3Platform::Region *S3Platform::RegionHolding(uint64_t address) {
  for (Region &r : regions) {
    if (Holds(r, address)) return &r;
  }
  return nullptr;
}

std::string S3Platform::Location(uint64_t address) const {
  for (size_t i = 0; i < regions.size(); ++i) {
    if (Holds(regions[i], address)) return "region " + std::to_string(i);
  }
  return platform_.memory.TouchesSmram(address, 1) ? "SMRAM" : "local";
}

// Where the message lies and what lies past it, as the SMM communication layer sees
// the buffer it is handed, whether or not the message then reaches the service.
void S3Platform::BeforeDelivery(void *commBuffer, const UINTN *commSize) {
  if (commBuffer == nullptr || commSize == nullptr) return;
  const uint64_t address = reinterpret_cast<uint64_t>(commBuffer);
  // A set-attributes request sent, even one that never reaches the service.
  if (*commSize >= kRequestOffset + kLockBoxAttributesRequestLength &&
      SameGuid(*static_cast<const EFI_GUID *>(commBuffer), gLockBoxCommunicationGuid) &&
      Read32(static_cast<const uint8_t *>(commBuffer) + kRequestOffset) == LOCK_BOX_CMD_SET_ATTRIBUTES) {
    EFI_GUID guid;
    std::memcpy(&guid, static_cast<const uint8_t *>(commBuffer) + kRequestOffset + 16, sizeof guid);
    if (LockBox *box = FindBox(lockBoxes, guid)) box->attributesAsked = true;
  }
  const std::string location = Location(address);
  Region *in = RegionHolding(address);
  if (in != nullptr && (!in->described || in->type != EfiConventionalMemory || in->pages * EFI_PAGE_SIZE < 80)) {
    platform_.Flag(MisuseId::CommBufferUnusable, {.object = Hex(address)},
                   "SMM communication buffer at " + Hex(address) + " lies in region table entry " + location.substr(7) +
                       ", which is not a usable communication buffer");
  }
  // The lock box handler in SMM takes no buffer in SMRAM: one there is SMRAM the
  // sender chose for the driver to write.
  if (platform_.inSmm && platform_.memory.TouchesSmram(address, *commSize)) {
    platform_.Flag(MisuseId::CommBufferInSmram, {.object = Hex(address)},
                   "lock box message built at " + Hex(address) + ", inside SMRAM");
  }
  // A region table someone else rewrote offers what it offered when the driver read it.
  const Region *expected = ContractRegion();
  if (expected != nullptr && address != expected->start &&
      !Tampered(platform_, "smm_communication.region_table", 0, UINT64_MAX)) {
    platform_.Flag(MisuseId::CommBufferElsewhere, {.object = Hex(address)},
                   "lock box message built at " + Hex(address) + " (" + location +
                       "), not at the communication region " + Hex(expected->start) + " the region table offers");
  }
  if (in == nullptr || in->pages == 0) return;
  const uint64_t room = in->pages * EFI_PAGE_SIZE - (address - in->start);
  if (*commSize > room) {
    platform_.Flag(
        MisuseId::CommSizePastBuffer, {.object = location},
        "CommSize " + std::to_string(*commSize) + " runs past the end of the " + location + " communication buffer");
  }
  if (in->seen.empty() || room < kRequestOffset) return;
  const uint64_t end = kRequestOffset + std::min(Read64(static_cast<uint8_t *>(commBuffer) + 16), room - kRequestOffset);
  const auto *base = reinterpret_cast<const uint8_t *>(in->start);
  const uint64_t from = address - in->start + end;
  if (from >= in->seen.size() || std::memcmp(base + from, in->seen.data() + from, in->seen.size() - from) == 0) return;
  const uint64_t i = std::mismatch(base + from, base + in->seen.size(), in->seen.begin() + from).first - base;
  platform_.Flag(MisuseId::CommBufferChanged, {.object = Hex(address)},
                 "the driver changed byte " + std::to_string(i - (address - in->start)) +
                     " of the communication buffer, past its " + std::to_string(end) + "-byte lock box message");
}

// The service fills the buffer past the message with a pattern and keeps a copy:
// whatever the next request changes there lies outside its own message.
void S3Platform::AfterDelivery(void *commBuffer) {
  const uint64_t address = reinterpret_cast<uint64_t>(commBuffer);
  Region *in = RegionHolding(address);
  if (in == nullptr || in->pages == 0) return;
  const uint64_t span = in->pages * EFI_PAGE_SIZE;
  const uint64_t room = span - (address - in->start);
  if (room < kRequestOffset) return;
  auto *base = reinterpret_cast<uint8_t *>(in->start);
  const uint64_t from =
      address - in->start + kRequestOffset + std::min(Read64(static_cast<uint8_t *>(commBuffer) + 16), room - kRequestOffset);
  static const auto kPattern = [] {
    std::array<uint8_t, 512> p{};
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(0xA5 ^ i);
    return p;
  }();
  for (uint64_t i = from; i < span; i += 256) {
    std::memcpy(base + i, kPattern.data() + (i & 0xFF), std::min<uint64_t>(256, span - i));
  }
  in->seen.assign(base, base + span);
}

EFI_STATUS S3Platform::Communicate(void *commBuffer, UINTN *commSize) {
  if (commBuffer == nullptr || commSize == nullptr) return EFI_INVALID_PARAMETER;
  auto *bytes = static_cast<uint8_t *>(commBuffer);
  LockBoxMessage m;
  m.commSize = *commSize;
  m.location = Location(reinterpret_cast<uint64_t>(commBuffer));
  if (m.commSize < kRequestOffset) {
    m.communicateStatus = EFI_BAD_BUFFER_SIZE;
    messages.push_back(m);
    platform_.Flag(MisuseId::CommunicateShort, {.service = "SmmCommunication.Communicate"},
                   "Communicate with CommSize " + std::to_string(m.commSize) + ", shorter than its header");
    return m.communicateStatus;
  }
  std::memcpy(&m.headerGuid, bytes, sizeof m.headerGuid);
  m.messageLength = Read64(bytes + 16);
  if (!SameGuid(m.headerGuid, gLockBoxCommunicationGuid)) {
    m.communicateStatus = EFI_NOT_FOUND;  // no handler for that GUID
    messages.push_back(m);
    platform_.Flag(MisuseId::CommunicateNoHandler,
                   {.service = "SmmCommunication.Communicate", .object = GuidText(m.headerGuid)},
                   "Communicate for " + GuidText(m.headerGuid) + ", which no SMM handler serves");
    return m.communicateStatus;
  }
  if (m.messageLength > m.commSize - kRequestOffset) {
    m.communicateStatus = EFI_BAD_BUFFER_SIZE;
    messages.push_back(m);
    platform_.Flag(MisuseId::LockBoxMessageLength, {},
                   "lock box message of " + std::to_string(m.messageLength) + " bytes in a CommSize of " +
                       std::to_string(m.commSize));
    return m.communicateStatus;
  }
  if (m.commSize != kRequestOffset + m.messageLength) {
    platform_.Flag(MisuseId::LockBoxMessageLength, {.service = "SmmCommunication.Communicate"},
                   "Communicate with CommSize " + std::to_string(m.commSize) + " for a lock box message of " +
                       std::to_string(kRequestOffset + m.messageLength) + " bytes");
  }
  Answer(bytes, m);
  m.communicateStatus = EFI_SUCCESS;
  messages.push_back(m);
  return EFI_SUCCESS;
}

// The request header first, then the command on the block it names.
void S3Platform::Answer(uint8_t *msg, LockBoxMessage &m) {
  const Request r{msg + kRequestOffset, m};
  if (!DecodeRequest(r)) return;
  LockBox *box = FindBox(lockBoxes, m.guid);
  if (m.command == LOCK_BOX_CMD_SAVE) return Save(r, box);
  if (box == nullptr) return (void)Refuse(r, EFI_NOT_FOUND, "no such lock box", false);
  if (m.command == LOCK_BOX_CMD_SET_ATTRIBUTES) return SetAttributes(r, *box);
  Restore(r, *box);
}

namespace {

// A request's MessageLength by its command; 0 for what is no lock box command.
uint64_t RequestLength(uint32_t command) {
  switch (command) {
    case LOCK_BOX_CMD_SAVE:
    case LOCK_BOX_CMD_RESTORE:
      return kLockBoxDataRequestLength;
    case LOCK_BOX_CMD_SET_ATTRIBUTES:
      return kLockBoxAttributesRequestLength;
    default:
      return 0;
  }
}

}  // namespace

// Reads the request's fields into m; false when the message was answered before that.
bool S3Platform::DecodeRequest(const Request &r) {
  LockBoxMessage &m = r.m;
  const uint8_t *request = r.bytes;
  constexpr uint64_t kRequestHeader = sizeof(LOCK_BOX_REQUEST_HEADER);
  if (m.messageLength < kRequestHeader) {
    platform_.Flag(MisuseId::LockBoxHeaderShort, {}, "lock box message too short for its request header");
    return false;
  }
  m.command = Read32(request);
  m.dataLength = Read32(request + 4);
  if (const uint64_t preset = Read64(request + 8); preset != kUnanswered) {
    platform_.Flag(MisuseId::LockBoxReturnStatusPreset, {.service = LockBoxCommandName(m.command)},
                   "lock box " + std::string(LockBoxCommandName(m.command)) + " arrived with ReturnStatus " +
                       Hex(preset) + ", not preset to " + Hex(kUnanswered));
  }
  if (m.dataLength != m.messageLength) {
    Refuse(r, EFI_INVALID_PARAMETER,
           "DataLength " + std::to_string(m.dataLength) + " differs from MessageLength " + std::to_string(m.messageLength),
           true);
    return false;
  }
  const uint64_t expected = RequestLength(m.command);
  if (expected == 0) {
    Refuse(r, EFI_UNSUPPORTED, "command " + std::to_string(m.command) + " is not a lock box request", true);
    return false;
  }
  if (m.messageLength != expected) {
    Refuse(r, EFI_INVALID_PARAMETER, "MessageLength " + std::to_string(m.messageLength) + ", expected " + std::to_string(expected),
           true);
    return false;
  }
  std::memcpy(&m.guid, request + 16, sizeof m.guid);
  m.field56 = Read64(request + 32);
  if (m.command != LOCK_BOX_CMD_SET_ATTRIBUTES) m.length = Read64(request + 40);
  m.decoded = true;
  return true;
}

void S3Platform::SetReturnStatus(const Request &r, uint64_t status) {
  std::memcpy(r.bytes + 8, &status, 8);
  r.m.returnStatus = status;
}

// A request the service refuses, with the driver's misuse if it is one. An accept-all
// service answers EFI_SUCCESS instead: true when it then goes on with the request.
bool S3Platform::Refuse(const Request &r, uint64_t status, const std::string &why, bool misuse) {
  LockBoxMessage &m = r.m;
  if (misuse) {
    platform_.Flag(MisuseId::LockBoxRequestRefused, {.service = LockBoxCommandName(m.command)},
                   "lock box " + std::string(LockBoxCommandName(m.command)) + ": " + why);
  }
  if (!acceptAll) {
    SetReturnStatus(r, status);
    return false;
  }
  m.strictStatus = status;
  m.strictReason = why;
  SetReturnStatus(r, EFI_SUCCESS);
  return true;
}

void S3Platform::Save(const Request &r, LockBox *box) {
  const LockBoxMessage &m = r.m;
  // Even an accept-all service copies only what it can read.
  if (m.field56 == 0 || m.length == 0) return (void)Refuse(r, EFI_INVALID_PARAMETER, "no buffer or zero length", true);
  if (!Accessible(m.field56, m.length)) {
    return (void)Refuse(r, EFI_ACCESS_DENIED, Hex(m.field56) + "+" + std::to_string(m.length) + " is not memory", true);
  }
  const auto *src = reinterpret_cast<const uint8_t *>(m.field56);
  // Every box here was saved by the driver: the boot script's modules share one record,
  // and Locked and RuntimePhase let only one of them save each box, once.
  if (box != nullptr) {
    platform_.Flag(MisuseId::LockBoxSavedTwice, {.service = "save", .object = GuidText(m.guid)},
                   "lock box save of " + GuidName(m.guid) + ", which the service already holds");
    if (!Refuse(r, EFI_ALREADY_STARTED, "a block is saved once", false)) return;
    box->address = m.field56;
    box->bytes.assign(src, src + m.length);
    return;
  }
  lockBoxes.push_back({m.guid, m.field56, std::vector<uint8_t>(src, src + m.length), 0});
  if (SameGuid(m.guid, gBootScriptDataLockBoxGuid) || SameGuid(m.guid, gBootScriptTableBaseLockBoxGuid)) tableSaved = true;
  SetReturnStatus(r, EFI_SUCCESS);
}

void S3Platform::SetAttributes(const Request &r, LockBox &box) {
  if ((r.m.field56 & ~kKnownAttributes) != 0 && !Refuse(r, EFI_INVALID_PARAMETER, "unknown attribute bits", true)) return;
  box.attributes = r.m.field56;
  SetReturnStatus(r, EFI_SUCCESS);
}

// In place with Buffer and Length 0, else into the buffer given.
void S3Platform::Restore(const Request &r, const LockBox &box) {
  const LockBoxMessage &m = r.m;
  uint64_t target = m.field56;
  if (target == 0 && m.length == 0) {
    // A box whose set-attributes request was lost or refused is the platform's doing;
    // one the driver never asked to mark is the driver's.
    if ((box.attributes & LOCK_BOX_RESTORE_IN_PLACE) == 0 && !box.attributesAsked) {
      platform_.Flag(MisuseId::LockBoxRestoreNotInPlace, {.service = "restore", .object = GuidText(box.guid)},
                     "lock box restore in place of " + GuidName(box.guid) +
                         ", which the driver never asked to mark LOCK_BOX_RESTORE_IN_PLACE");
    }
    if ((box.attributes & LOCK_BOX_RESTORE_IN_PLACE) == 0 &&
        !Refuse(r, EFI_WRITE_PROTECTED, "the block is not marked for restore in place", false)) {
      return;
    }
    target = box.address;
  } else if (target == 0 || m.length == 0) {
    return (void)Refuse(r, EFI_INVALID_PARAMETER, "Buffer and Length must both be 0 or both be given", true);
  } else if (m.length < box.bytes.size()) {
    return (void)Refuse(r, EFI_BUFFER_TOO_SMALL, "the buffer is smaller than the block", false);
  }
  if (!Accessible(target, box.bytes.size())) {
    return (void)Refuse(r, EFI_ACCESS_DENIED, "restore target " + Hex(target) + " is no longer memory", true);
  }
  std::memcpy(reinterpret_cast<void *>(target), box.bytes.data(), box.bytes.size());
  SetReturnStatus(r, EFI_SUCCESS);
}

}  // namespace sim
