// Lock box requests to the platform's SMM lock box service, sent as messages through
// EFI_SMM_COMMUNICATION_PROTOCOL. A message goes into the first usable buffer of the
// SMM communication region table, or into a local buffer when the platform has none;
// no pool is allocated. The result of each request is the ReturnStatus the service
// wrote into the message, not the status of Communicate.
#include "Guid/LockBox.h"
#include "Library/Memory.h"
#include "Library/EnvironmentLib.h"
#include "Library/S3SupportLib.h"
#include "Library/UefiGlobals.h"

namespace {

constexpr UINT32 kRegionCountOffset = 4;
constexpr UINT32 kRegionDescriptorSizeOffset = 8;
constexpr UINT64 kMinCommBufferBytes = 80;
constexpr UINT64 kMinCommBufferPages = (kMinCommBufferBytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
static_assert(sizeof(LOCK_BOX_DATA_MESSAGE) <= kMinCommBufferBytes);
static_assert(sizeof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE) <= kMinCommBufferBytes);

// The three requests share one layout up to byte 64: a set-attributes request carries
// its attribute bits where the others carry the buffer address, and has no Length.
static_assert(offsetof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE, Attributes) == offsetof(LOCK_BOX_DATA_MESSAGE, Buffer));
static_assert(sizeof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE) == offsetof(LOCK_BOX_DATA_MESSAGE, Length));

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

// The PhysicalStart of the first EfiConventionalMemory entry of at least 80 bytes, in
// table order; 0 when the table is missing or no entry qualifies.
UINT64 LockBoxGetCommBuffer(VOID) {
  if (mLockBoxCommBuffer != 0) return mLockBoxCommBuffer;
  VOID *table = nullptr;
  if (EFI_ERROR(LookupConfigurationTable(&gSmmCommunicationRegionTableGuid, &table)) || table == nullptr) return 0;
  const ByteView header(table, sizeof(SMM_COMMUNICATION_REGION_TABLE_HEADER));
  const UINT32 count = header.U32(kRegionCountOffset);
  const UINT32 descriptorSize = header.U32(kRegionDescriptorSizeOffset);
  // The table's extent is what its own header declares; an entry too short to hold a
  // descriptor's fields is passed over.
  const ByteView entries(static_cast<const UINT8 *>(table) + header.Size(),
                         static_cast<UINT64>(count) * descriptorSize);
  for (UINT32 i = 0; i < count; ++i) {
    const ByteView entry = entries.Sub(static_cast<UINT64>(i) * descriptorSize, descriptorSize);
    if (!entry.Has(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages), sizeof(UINT64))) continue;
    if (entry.U32(offsetof(EFI_MEMORY_DESCRIPTOR, Type)) != EfiConventionalMemory) continue;
    if (entry.U64(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages)) < kMinCommBufferPages) continue;
    mLockBoxCommBuffer = entry.U64(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart));
    return mLockBoxCommBuffer;
  }
  return 0;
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
