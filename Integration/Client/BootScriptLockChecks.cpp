// The boot script's DXE SMM ready-to-lock path, with the client in the parts of two
// peers: a module that has written a script into the shared table, and the platform's
// SMM lock box service, reached through an EFI_SMM_COMMUNICATION_PROTOCOL that records
// every message and answers EFI_SUCCESS. Installing EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL
// must make the driver close the table, mark the record locked and save the table and
// its address in lock boxes, once.
#include "BootScriptLockChecks.h"

#include "Check.h"
#include "Common/TestConsole.h"
#include "Guid/BootScript.h"
#include "Guid/EventGroup.h"
#include "Guid/LockBox.h"
#include "Library/Memory.h"

namespace {

// Plays a script-writing module and a lock box service, then checks what the driver does when
// ready-to-lock is announced. The caller passes a zeroed state record; the check points it at a
// prepared page, installs the recording communication protocol and then the ready-to-lock
// protocol. RecordCommunicate stores messages in file-level variables, and Matches compares them
// in order with a table of expected requests. The results are read straight after the install
// call, so the driver must have finished its work by then.
constexpr UINTN kMaxMessages = 8;
// Longer messages are cut to this many bytes, but Recorded::Size keeps the full length, so Matches
// still rejects them.
constexpr UINTN kMessageBytes = sizeof(LOCK_BOX_DATA_MESSAGE);
constexpr UINT32 kScriptLength = 0x25;  // odd, so the terminator lands unaligned
constexpr UINT64 kBelow4GiB = 0xFFFFFFFF;

struct Recorded {
  UINTN Size;
  UINT8 Bytes[kMessageBytes];
};
Recorded mMessages[kMaxMessages];
UINTN mMessageCount = 0;

// Copies the message before writing the reply into it, so the record shows the request as the
// driver sent it.
EFI_STATUS EFIAPI RecordCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL *, VOID *CommBuffer, UINTN *CommSize) {
  if (CommBuffer == nullptr || CommSize == nullptr) return EFI_INVALID_PARAMETER;
  if (mMessageCount < kMaxMessages) {
    Recorded &r = mMessages[mMessageCount];
    r.Size = *CommSize;
    CopyMem(r.Bytes, CommBuffer, *CommSize < kMessageBytes ? *CommSize : kMessageBytes);
  }
  // Counts past the array's end as well, so surplus messages still break the expected count.
  ++mMessageCount;
  // The reply status lies in the request header, so a message too short to contain one is left
  // unmodified.
  if (*CommSize >= sizeof(EFI_SMM_COMMUNICATE_HEADER) + sizeof(LOCK_BOX_REQUEST_HEADER)) {
    static_cast<LOCK_BOX_DATA_MESSAGE *>(CommBuffer)->Request.ReturnStatus = EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

EFI_SMM_COMMUNICATION_PROTOCOL mCommunication = {RecordCommunicate};

struct ExpectedMessage {
  const char *What;
  UINT32 Command;
  const EFI_GUID *Guid;
  UINT64 Buffer;  // Attributes for a set-attributes request
  UINT64 Length;
};

// Both request kinds share their leading fields, so the bytes are first viewed as a data message.
// After the size, GUIDs, command and lengths agree, a save compares Buffer and Length, while a
// set-attributes request is viewed as its own type.
BOOLEAN Matches(const Recorded &R, const ExpectedMessage &Want) {
  const BOOLEAN save = Want.Command == LOCK_BOX_CMD_SAVE ? TRUE : FALSE;
  const UINT64 request = save ? kLockBoxDataRequestLength : kLockBoxAttributesRequestLength;
  const UINTN size = save ? sizeof(LOCK_BOX_DATA_MESSAGE) : sizeof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE);
  const auto *m = reinterpret_cast<const LOCK_BOX_DATA_MESSAGE *>(R.Bytes);
  if (R.Size != size || !CompareGuid(&m->Header.HeaderGuid, &gLockBoxCommunicationGuid) ||
      m->Header.MessageLength != request || m->Request.Command != Want.Command || m->Request.DataLength != request ||
      !CompareGuid(&m->Guid, Want.Guid)) {
    return FALSE;
  }
  if (save) return (m->Buffer == Want.Buffer && m->Length == Want.Length) ? TRUE : FALSE;
  return reinterpret_cast<const LOCK_BOX_SET_ATTRIBUTES_MESSAGE *>(R.Bytes)->Attributes == Want.Buffer ? TRUE : FALSE;
}

// A null handle asks the firmware to create one. That lets the same GUID be installed twice, which
// a single handle would refuse.
EFI_STATUS InstallOnNewHandle(EFI_BOOT_SERVICES *bs, const EFI_GUID &Guid, VOID *Interface) {
  EFI_HANDLE handle = nullptr;
  return bs->InstallProtocolInterface(&handle, &Guid, EFI_NATIVE_INTERFACE, Interface);
}

}  // namespace

VOID CheckBootScriptReadyToLock(const CheckContext &Context, CheckGroup &Group, BOOT_SCRIPT_TABLE_STATE *State) {
  EFI_BOOT_SERVICES *bs = Context.BootServices;
  // Highest acceptable address on input, the allocated page's address on output.
  EFI_PHYSICAL_ADDRESS table = kBelow4GiB;
  if (!Group.ExpectEqual("a page for the script table",
                         bs->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &table), EFI_SUCCESS)) {
    return;
  }
  auto *script = reinterpret_cast<UINT8 *>(table);
  for (UINTN i = 0; i < 4096; ++i) script[i] = 0xCC;  // anything the driver writes stands out
  // The record must describe the script before ready-to-lock is installed, because the driver
  // works from it at that moment.
  State->TableBase = table;
  State->TableLength = kScriptLength;
  State->TablePages = 1;

  // Has to be in place before ready-to-lock, or the driver's lock box requests would have no
  // service to reach.
  Group.ExpectEqual("the lock box service's communication protocol installs",
                    InstallOnNewHandle(bs, gEfiSmmCommunicationProtocolGuid, &mCommunication), EFI_SUCCESS);
  // The interface is null because the protocol's arrival is itself the signal.
  Group.ExpectEqual("EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL installs",
                    InstallOnNewHandle(bs, gEfiDxeSmmReadyToLockProtocolGuid, nullptr), EFI_SUCCESS);

  // First byte after the script, offset 37; the three terminator bytes fill 37 to 39, and offset
  // 40 must still hold 0xCC.
  const UINT8 *end = script + kScriptLength;
  Group.Expect(
      (end[0] == 0xFF && end[1] == 0x00 && end[2] == BOOT_SCRIPT_TERMINATE_LENGTH && end[3] == 0xCC) ? TRUE : FALSE,
      "the terminator FF 00 03 follows the script, nothing after it");
  // 37 + 3 = 40, stored in the table itself, whereas the record's TableLength keeps 37.
  Group.ExpectEqual("the table header's total length counts the terminator",
                    ReadLe32(script + BOOT_SCRIPT_HEADER_TOTAL_LENGTH_OFFSET),
                    kScriptLength + BOOT_SCRIPT_TERMINATE_LENGTH);
  Group.ExpectEqual("TableLength stays without the terminator", State->TableLength, kScriptLength);
  Group.ExpectEqual("the record is locked", State->Locked, 1);

  // Order matters, as entry i is compared with message i. The table is saved as its whole
  // 4096-byte page, not as 40 bytes, and the address as the 8 bytes of the TableBase field.
  const ExpectedMessage want[] = {
      {"save the table allocation", LOCK_BOX_CMD_SAVE, &gBootScriptDataLockBoxGuid, table, 4096},
      {"the table lock box is restored in place", LOCK_BOX_CMD_SET_ATTRIBUTES, &gBootScriptDataLockBoxGuid,
       LOCK_BOX_RESTORE_IN_PLACE, 0},
      {"save the record's TableBase", LOCK_BOX_CMD_SAVE, &gBootScriptTableBaseLockBoxGuid,
       reinterpret_cast<UINT64>(&State->TableBase), 8},
      {"the TableBase lock box is restored in place", LOCK_BOX_CMD_SET_ATTRIBUTES, &gBootScriptTableBaseLockBoxGuid,
       LOCK_BOX_RESTORE_IN_PLACE, 0},
  };
  constexpr UINTN kWanted = sizeof want / sizeof want[0];
  Group.ExpectEqual("four lock box requests", mMessageCount, kWanted);
  // Stops at the shortest of the expected, received and stored messages, so a wrong count cannot
  // cause a read past an array.
  for (UINTN i = 0; i < kWanted && i < mMessageCount && i < kMaxMessages; ++i) {
    Group.Expect(Matches(mMessages[i], want[i]), want[i].What);
  }

  // A second ready-to-lock finds the record locked and does nothing.
  const UINTN before = mMessageCount;
  InstallOnNewHandle(bs, gEfiDxeSmmReadyToLockProtocolGuid, nullptr);
  Group.ExpectEqual("a second ready-to-lock sends nothing", mMessageCount, before);
}
