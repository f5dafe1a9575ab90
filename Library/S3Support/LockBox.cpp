// Lock box requests to the platform's SMM lock box service, sent as messages through
// EFI_SMM_COMMUNICATION_PROTOCOL. A message goes into the first usable buffer of the
// SMM communication region table, or into a local buffer when the platform has none;
// no pool is allocated. The result of each request is the ReturnStatus the service
// wrote into the message, not the status of Communicate.
//
// In SMM the region table lies where code outside SMM can rewrite it: it is read once,
// at start-up (LockBoxTakeCommBuffer), and a buffer that is not wholly outside SMRAM
// would let that code choose which SMRAM the driver writes.
#include "Guid/LockBox.h"
#include "Library/Memory.h"
#include "Library/EnvironmentLib.h"
#include "Library/S3SupportLib.h"
#include "Library/UefiGlobals.h"

namespace {

constexpr UINT32 kRegionCountOffset = 4;
constexpr UINT32 kRegionDescriptorSizeOffset = 8;
// A platform lists a few regions; a count or size past these is not walked.
constexpr UINT32 kMaxRegions = 16;
constexpr UINT32 kMaxDescriptorBytes = EFI_PAGE_SIZE / kMaxRegions;
constexpr UINT32 kDescriptorFieldBytes = offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) + sizeof(UINT64);
constexpr UINT64 kMinCommBufferBytes = 80;
constexpr UINT64 kMinCommBufferPages = (kMinCommBufferBytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
static_assert(sizeof(LOCK_BOX_DATA_MESSAGE) <= kMinCommBufferBytes);
static_assert(sizeof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE) <= kMinCommBufferBytes);

// The three requests share one layout up to byte 64: a set-attributes request carries
// its attribute bits where the others carry the buffer address, and has no Length.
static_assert(offsetof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE, Attributes) == offsetof(LOCK_BOX_DATA_MESSAGE, Buffer));
static_assert(sizeof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE) == offsetof(LOCK_BOX_DATA_MESSAGE, Length));

BOOLEAN mCommBufferTaken = FALSE;

// The PhysicalStart of the first EfiConventionalMemory entry of at least 80 bytes among
// the table's first 16; in SMM the entry must also lie wholly outside SMRAM without
// wrapping. 0 when none qualifies, and when entries are too short for a descriptor's
// fields or longer than 256 bytes (one page holds 16 of them).
UINT64 FindCommBuffer(BOOLEAN InSmm) {
  VOID *table = nullptr;
  if (EFI_ERROR(LookupConfigurationTable(&gSmmCommunicationRegionTableGuid, &table)) || table == nullptr) return 0;
  const ByteView header(table, sizeof(SMM_COMMUNICATION_REGION_TABLE_HEADER));
  UINT32 count = header.U32(kRegionCountOffset);
  if (count > kMaxRegions) count = kMaxRegions;
  const UINT32 descriptorSize = header.U32(kRegionDescriptorSizeOffset);
  if (descriptorSize < kDescriptorFieldBytes || descriptorSize > kMaxDescriptorBytes) return 0;
  const UINT8 *entry = static_cast<const UINT8 *>(table) + header.Size();
  for (UINT32 i = 0; i < count; ++i, entry += descriptorSize) {
    if (ReadLe32(entry + offsetof(EFI_MEMORY_DESCRIPTOR, Type)) != EfiConventionalMemory) continue;
    const UINT64 pages = ReadLe64(entry + offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages));
    const UINT64 start = ReadLe64(entry + offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart));
    if (pages < kMinCommBufferPages) continue;
    // SMM writes its messages there: memory outside SMRAM, never a device's registers
    // (without a memory map, the SMRAM check is all there is).
    if (InSmm && (pages > ~start / EFI_PAGE_SIZE || SmramPlace(start, pages * EFI_PAGE_SIZE) != SmramOutside ||
                  (SystemMemoryKnown() && !InSystemMemory(start, pages * EFI_PAGE_SIZE)))) {
      continue;
    }
    return start;
  }
  return 0;
}

EFI_STATUS SendRequest(UINT32 Command, const EFI_GUID *Guid, UINT64 BufferOrAttributes, UINT64 Length) {
  EFI_SMM_COMMUNICATION_PROTOCOL *communication = LockBoxGetCommunication();
  if (communication == nullptr) return EFI_NOT_STARTED;
  const UINT64 shared = LockBoxGetCommBuffer();
  // Built locally, then placed whole in the communication buffer when there is one.
  LOCK_BOX_DATA_MESSAGE local;
  const BOOLEAN attributes = (Command == LOCK_BOX_CMD_SET_ATTRIBUTES) ? TRUE : FALSE;
  const UINT64 requestLength = attributes ? kLockBoxAttributesRequestLength : kLockBoxDataRequestLength;
  local.Header.HeaderGuid = gLockBoxCommunicationGuid;
  local.Header.MessageLength = requestLength;
  local.Request.Command = Command;
  local.Request.DataLength = static_cast<UINT32>(requestLength);
  local.Request.ReturnStatus = LOCK_BOX_STATUS_UNANSWERED;
  local.Guid = *Guid;
  local.Buffer = BufferOrAttributes;
  local.Length = Length;
  UINTN commSize = sizeof(EFI_SMM_COMMUNICATE_HEADER) + requestLength;
  LOCK_BOX_DATA_MESSAGE *msg = &local;
  if (shared != 0) {
    msg = reinterpret_cast<LOCK_BOX_DATA_MESSAGE *>(shared);
    CopyMem(msg, &local, commSize);
  }
  (VOID) communication->Communicate(communication, msg, &commSize);
  return msg->Request.ReturnStatus;
}

}  // namespace

extern "C" {

EFI_SMM_COMMUNICATION_PROTOCOL *mLockBoxSmmCommunication = nullptr;
UINT64 mLockBoxCommBuffer = 0;

EFI_SMM_COMMUNICATION_PROTOCOL *LockBoxGetCommunication(VOID) {
  if (mLockBoxSmmCommunication == nullptr) {
    EFI_SMM_COMMUNICATION_PROTOCOL *found = nullptr;
    if (!EFI_ERROR(mBootServices->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr,
                                                 reinterpret_cast<VOID **>(&found)))) {
      mLockBoxSmmCommunication = found;
    }
  }
  return mLockBoxSmmCommunication;
}

UINT64 LockBoxGetCommBuffer(VOID) {
  if (mLockBoxCommBuffer == 0 && !mCommBufferTaken) mLockBoxCommBuffer = FindCommBuffer(FALSE);
  return mLockBoxCommBuffer;
}

VOID LockBoxTakeCommBuffer(VOID) {
  mLockBoxCommBuffer = FindCommBuffer(TRUE);
  mCommBufferTaken = TRUE;
}

// The service copies Length bytes from Buffer itself.
EFI_STATUS LockBoxSave(const EFI_GUID *Guid, VOID *Buffer, UINTN Length) {
  if (Guid == nullptr || Buffer == nullptr || Length == 0) return EFI_INVALID_PARAMETER;
  return SendRequest(LOCK_BOX_CMD_SAVE, Guid, reinterpret_cast<UINT64>(Buffer), Length);
}

EFI_STATUS LockBoxSetAttributes(const EFI_GUID *Guid, UINT64 Attributes) {
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  return SendRequest(LOCK_BOX_CMD_SET_ATTRIBUTES, Guid, Attributes, 0);
}

// Buffer and Length 0: back to the address the block was saved from.
EFI_STATUS LockBoxRestoreInPlace(const EFI_GUID *Guid) { return SendRequest(LOCK_BOX_CMD_RESTORE, Guid, 0, 0); }

}  // extern "C"
