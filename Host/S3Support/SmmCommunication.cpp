// The SMM lock box service behind EFI_SMM_COMMUNICATION_PROTOCOL, written from the
// message contract: a lock box header GUID, MessageLength covering the request within
// CommSize, DataLength equal to MessageLength, a known command with its own length.
// Save copies the bytes from the given address; set-attributes keeps the bits; a
// restore in place is allowed only for a block marked LOCK_BOX_RESTORE_IN_PLACE. The
// request's status goes into ReturnStatus; Communicate's own status says only whether
// the message reached the service.
#include <cstring>

#include "Guid/BootScript.h"
#include "Guid/LockBox.h"
#include "Host/Core/Status.h"
#include "Host/Firmware/Service.h"
#include "Host/S3Support/S3Platform.h"

namespace sim {
namespace {

constexpr uint64_t kRequestOffset = sizeof(EFI_SMM_COMMUNICATE_HEADER);
constexpr uint64_t kKnownAttributes = LOCK_BOX_RESTORE_IN_PLACE;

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
  static const std::pair<const EFI_GUID *, const char *> kNames[] = {
      {&gBootScriptDataLockBoxGuid, "gBootScriptDataLockBoxGuid"},
      {&gBootScriptTableBaseLockBoxGuid, "gBootScriptTableBaseLockBoxGuid"},
      {&gBootScriptBootTimeLockBoxGuid, "gBootScriptBootTimeLockBoxGuid"},
      {&gBootScriptSmmStateLockBoxGuid, "gBootScriptSmmStateLockBoxGuid"},
  };
  for (const auto &[g, n] : kNames) {
    if (SameGuid(*g, guid)) return n;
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
  buffers_.push_back(std::make_unique<uint8_t[]>(size));
  uint8_t *p = buffers_.back().get();
  std::memset(p, 0, size);
  memory_.emplace_back(reinterpret_cast<uint64_t>(p), size);
  platform_.HandOut(p, size);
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
  return false;
}

EFI_STATUS S3Platform::Communicate(void *commBuffer, UINTN *commSize) {
  if (commBuffer == nullptr || commSize == nullptr) return EFI_INVALID_PARAMETER;
  auto *bytes = static_cast<uint8_t *>(commBuffer);
  const uint64_t address = reinterpret_cast<uint64_t>(commBuffer);
  LockBoxMessage m;
  m.commSize = *commSize;
  m.location = "local";
  for (size_t i = 0; i < regions.size(); ++i) {
    const Region &r = regions[i];
    const uint64_t span = r.pages == 0 ? 1 : r.pages * EFI_PAGE_SIZE;
    if (address < r.start || address >= r.start + span) continue;
    m.location = "region " + std::to_string(i);
    if (r.type != EfiConventionalMemory || r.pages * EFI_PAGE_SIZE < 80) {
      platform_.Flag(MisuseKind::Peer, "SMM communication buffer at " + Hex(address) + " lies in region table entry " +
                            std::to_string(i) + ", which is not a usable communication buffer");
    }
  }
  if (m.commSize < kRequestOffset) {
    m.communicateStatus = EFI_BAD_BUFFER_SIZE;
    messages.push_back(m);
    platform_.Flag(MisuseKind::Peer, "Communicate with CommSize " + std::to_string(m.commSize) + ", shorter than its header");
    return m.communicateStatus;
  }
  std::memcpy(&m.headerGuid, bytes, sizeof m.headerGuid);
  m.messageLength = Read64(bytes + 16);
  if (!SameGuid(m.headerGuid, gLockBoxCommunicationGuid)) {
    m.communicateStatus = EFI_NOT_FOUND;  // no handler for that GUID
    messages.push_back(m);
    platform_.Flag(MisuseKind::Peer, "Communicate for " + GuidText(m.headerGuid) + ", which no SMM handler serves");
    return m.communicateStatus;
  }
  if (m.messageLength > m.commSize - kRequestOffset) {
    m.communicateStatus = EFI_BAD_BUFFER_SIZE;
    messages.push_back(m);
    platform_.Flag(MisuseKind::Peer, "lock box message of " + std::to_string(m.messageLength) + " bytes in a CommSize of " +
                          std::to_string(m.commSize));
    return m.communicateStatus;
  }
  Answer(bytes, m);
  m.communicateStatus = EFI_SUCCESS;
  messages.push_back(m);
  return EFI_SUCCESS;
}

void S3Platform::Answer(uint8_t *msg, LockBoxMessage &m) {
  uint8_t *request = msg + kRequestOffset;
  constexpr uint64_t kRequestHeader = sizeof(LOCK_BOX_REQUEST_HEADER);
  if (m.messageLength < kRequestHeader) {
    platform_.Flag(MisuseKind::Peer, "lock box message too short for its request header");
    return;
  }
  m.command = Read32(request);
  m.dataLength = Read32(request + 4);
  auto answer = [&](uint64_t status, const std::string &misuse = {}) {
    std::memcpy(request + 8, &status, 8);
    m.returnStatus = status;
    if (!misuse.empty()) platform_.Flag(MisuseKind::Peer, "lock box " + std::string(LockBoxCommandName(m.command)) + ": " + misuse);
  };
  if (m.dataLength != m.messageLength) {
    return answer(EFI_INVALID_PARAMETER, "DataLength " + std::to_string(m.dataLength) + " differs from MessageLength " +
                                             std::to_string(m.messageLength));
  }
  uint64_t expected = 0;
  switch (m.command) {
    case LOCK_BOX_CMD_SAVE:
    case LOCK_BOX_CMD_RESTORE:
      expected = kLockBoxDataRequestLength;
      break;
    case LOCK_BOX_CMD_SET_ATTRIBUTES:
      expected = kLockBoxAttributesRequestLength;
      break;
    default:
      return answer(EFI_UNSUPPORTED, "command " + std::to_string(m.command) + " is not a lock box request");
  }
  if (m.messageLength != expected) {
    return answer(EFI_INVALID_PARAMETER, "MessageLength " + std::to_string(m.messageLength) + ", expected " +
                                             std::to_string(expected));
  }
  std::memcpy(&m.guid, request + 16, sizeof m.guid);
  m.field56 = Read64(request + 32);
  if (m.command != LOCK_BOX_CMD_SET_ATTRIBUTES) m.length = Read64(request + 40);
  m.decoded = true;
  LockBox *box = FindBox(lockBoxes, m.guid);

  if (m.command == LOCK_BOX_CMD_SAVE) {
    if (m.field56 == 0 || m.length == 0) return answer(EFI_INVALID_PARAMETER, "no buffer or zero length");
    if (box != nullptr) return answer(EFI_ALREADY_STARTED);  // a block is saved once
    if (!Accessible(m.field56, m.length)) {
      return answer(EFI_ACCESS_DENIED, Hex(m.field56) + "+" + std::to_string(m.length) + " is not memory");
    }
    const auto *src = reinterpret_cast<const uint8_t *>(m.field56);
    lockBoxes.push_back({m.guid, m.field56, std::vector<uint8_t>(src, src + m.length), 0});
    return answer(EFI_SUCCESS);
  }
  if (box == nullptr) return answer(EFI_NOT_FOUND);
  if (m.command == LOCK_BOX_CMD_SET_ATTRIBUTES) {
    if ((m.field56 & ~kKnownAttributes) != 0) return answer(EFI_INVALID_PARAMETER, "unknown attribute bits");
    box->attributes = m.field56;
    return answer(EFI_SUCCESS);
  }
  // Restore: in place with Buffer and Length 0, else into the buffer given.
  uint64_t target = m.field56;
  if (target == 0 && m.length == 0) {
    if ((box->attributes & LOCK_BOX_RESTORE_IN_PLACE) == 0) return answer(EFI_WRITE_PROTECTED);
    target = box->address;
  } else if (target == 0 || m.length == 0) {
    return answer(EFI_INVALID_PARAMETER, "Buffer and Length must both be 0 or both be given");
  } else if (m.length < box->bytes.size()) {
    return answer(EFI_BUFFER_TOO_SMALL);
  }
  if (!Accessible(target, box->bytes.size())) {
    return answer(EFI_ACCESS_DENIED, "restore target " + Hex(target) + " is no longer memory");
  }
  std::memcpy(reinterpret_cast<void *>(target), box->bytes.data(), box->bytes.size());
  return answer(EFI_SUCCESS);
}

}  // namespace sim
