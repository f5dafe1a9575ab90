// The boot script table's shared state: found through PcdBootScriptStateAddress or
// created and published, closed and saved in lock boxes at DXE SMM ready-to-lock. In
// SMM, an SMM copy of the state takes over at SMM ready-to-lock, and at the end of
// boot the table is restored from its lock box and its boot-time part saved. This
// driver appends no records; other modules do, through the shared record.
//
// In SMM, the shared record is memory that code outside SMM can change at any time:
// it is read once, into the SMM copy in SMRAM, checked there, and never read again.
#include "Guid/EventGroup.h"
#include "Guid/LockBox.h"
#include "Library/Memory.h"
#include "Library/EnvironmentLib.h"
#include "Library/S3SupportLib.h"
#include "Library/UefiGlobals.h"

namespace {

constexpr UINTN kStatePages = 1;
constexpr EFI_PHYSICAL_ADDRESS kStateMaxAddress = 0xFFFFFFFF;  // the record lies below 4 GiB

UINT64 PcdAddress(UINTN Token) { return PcdGet64Ex(&gBootScriptPcdTokenSpaceGuid, Token); }
EFI_STATUS SetPcdAddress(UINTN Token, UINT64 Value) {
  return PcdSet64Ex(&gBootScriptPcdTokenSpaceGuid, Token, Value);
}

BOOT_SCRIPT_TABLE_STATE *StateAt(UINT64 Address) { return reinterpret_cast<BOOT_SCRIPT_TABLE_STATE *>(Address); }

UINT64 TableBytes(const BOOT_SCRIPT_TABLE_STATE &State) {
  return static_cast<UINT64>(State.TablePages) * EFI_PAGE_SIZE;
}

UINT64 ClosedLength(const BOOT_SCRIPT_TABLE_STATE &State) {
  return static_cast<UINT64>(State.TableLength) + BOOT_SCRIPT_TERMINATE_LENGTH;
}

// Outside SMM: the shared record, found or created. FALSE when set-up must end here.
BOOLEAN SetUpSharedRecord(VOID) {
  UINT64 record = PcdAddress(PCD_BOOT_SCRIPT_STATE_ADDRESS);
  if (record == 0) {
    EFI_PHYSICAL_ADDRESS page = kStateMaxAddress;
    if (EFI_ERROR(mBootServices->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, kStatePages, &page))) {
      return FALSE;
    }
    if (EFI_ERROR(SetPcdAddress(PCD_BOOT_SCRIPT_STATE_ADDRESS, page))) {
      (VOID) mBootServices->FreePages(page, kStatePages);
      return FALSE;
    }
    mBootScriptStateAllocated = TRUE;
    ZeroMem(StateAt(page), sizeof(BOOT_SCRIPT_TABLE_STATE));
    record = page;
    // The notification runs once as soon as it is registered, and closes the table at
    // once when ready-to-lock has already happened: the record must be in place first.
    mBootScriptState = StateAt(record);
    CreateProtocolNotifyEvent(&gEfiDxeSmmReadyToLockProtocolGuid, BootScriptOnDxeSmmReadyToLock,
                              &mBootScriptReadyToLockEvent);
  }
  mBootScriptState = StateAt(record);
  return TRUE;
}

// A snapshot the SMM side may act on: a table in system memory outside SMRAM whose
// pages hold the script and its terminator.
BOOLEAN SnapshotUsable(const BOOT_SCRIPT_TABLE_STATE &State) {
  return State.TableBase != 0 && ClosedLength(State) <= TableBytes(State) &&
         SmramPlace(State.TableBase, TableBytes(State)) == SmramOutside &&
         InSystemMemory(State.TableBase, TableBytes(State));
}

// In SMM: the SMM copy, found or created, and the notifications that drive it. A copy
// is adopted only from SMRAM (another SMM module's); anywhere else, code outside SMM
// could change it, and a fresh one takes its place.
VOID SetUpSmmCopy(VOID) {
  UINT64 smmRecord = PcdAddress(PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
  if (smmRecord == 0 || SmramPlace(smmRecord, sizeof(BOOT_SCRIPT_TABLE_STATE)) != SmramInside) {
    VOID *buffer = nullptr;
    if (EFI_ERROR(mBootScriptSmst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(BOOT_SCRIPT_TABLE_STATE),
                                                   &buffer)) ||
        buffer == nullptr) {
      return;
    }
    if (EFI_ERROR(SetPcdAddress(PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS, reinterpret_cast<UINT64>(buffer)))) {
      (VOID) mBootScriptSmst->SmmFreePool(buffer);
      return;
    }
    mBootScriptSmmStateAllocated = TRUE;
    ZeroMem(buffer, sizeof(BOOT_SCRIPT_TABLE_STATE));
    smmRecord = reinterpret_cast<UINT64>(buffer);
    (VOID) mBootScriptSmst->SmmRegisterProtocolNotify(&gSmmExitBootServicesProtocolGuid, BootScriptOnSmmBootEnd,
                                                      &mSmmExitBootServicesRegistration);
    (VOID) mBootScriptSmst->SmmRegisterProtocolNotify(&gSmmLegacyBootProtocolGuid, BootScriptOnSmmBootEnd,
                                                      &mSmmLegacyBootRegistration);
  }
  mBootScriptSmmState = StateAt(smmRecord);
  (VOID) mBootScriptSmst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, BootScriptOnSmmReadyToLock,
                                                    &mSmmReadyToLockRegistration);
}

VOID CancelSmmNotify(const EFI_GUID *Protocol, VOID *&Registration) {
  if (Registration == nullptr) return;
  (VOID) mBootScriptSmst->SmmRegisterProtocolNotify(Protocol, nullptr, &Registration);
  Registration = nullptr;
}

}  // namespace

extern "C" {

BOOT_SCRIPT_TABLE_STATE *mBootScriptState = nullptr;
BOOT_SCRIPT_TABLE_STATE *mBootScriptSmmState = nullptr;
BOOLEAN mBootScriptStateAllocated = FALSE;
BOOLEAN mBootScriptSmmStateAllocated = FALSE;
EFI_SMM_SYSTEM_TABLE2 *mBootScriptSmst = nullptr;
EFI_EVENT mBootScriptReadyToLockEvent = nullptr;
VOID *mSmmExitBootServicesRegistration = nullptr;
VOID *mSmmLegacyBootRegistration = nullptr;
VOID *mSmmReadyToLockRegistration = nullptr;

EFI_STATUS BootScriptInitialize(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  if (!IsInSmm()) {
    if (!SetUpSharedRecord()) return EFI_SUCCESS;
    if (LocateSmmBase2() == nullptr) return EFI_SUCCESS;
  }
  mBootScriptState = StateAt(PcdAddress(PCD_BOOT_SCRIPT_STATE_ADDRESS));
  EFI_SMM_BASE2_PROTOCOL *smmBase = LocateSmmBase2();
  if (smmBase == nullptr) return EFI_SUCCESS;
  // Outside SMM this answers EFI_UNSUPPORTED, and the set-up ends here.
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
  if (EFI_ERROR(smmBase->GetSmstLocation(smmBase, &smst)) || smst == nullptr) return EFI_SUCCESS;
  mBootScriptSmst = smst;
  TakeSmmSnapshot();
  SetUpSmmCopy();
  return EFI_SUCCESS;
}

// A record appended later overwrites the terminator: TableLength is left as it is. A
// table whose length leaves no room for the terminator inside its pages is not
// written to, and reads as no table.
UINT64 BootScriptCloseTable(VOID) {
  BOOT_SCRIPT_TABLE_STATE *state = mBootScriptState;
  if (state == nullptr || state->TableBase == 0) return 0;
  const UINT64 closedLength = ClosedLength(*state);
  // Fitting in its pages, the table has at least one page: the header field fits too.
  if (closedLength > TableBytes(*state)) return 0;
  UINT8 *table = reinterpret_cast<UINT8 *>(state->TableBase);
  UINT8 *terminator = table + state->TableLength;
  terminator[0] = static_cast<UINT8>(BOOT_SCRIPT_TERMINATE_OPCODE & 0xFF);
  terminator[1] = static_cast<UINT8>(BOOT_SCRIPT_TERMINATE_OPCODE >> 8);
  terminator[2] = static_cast<UINT8>(BOOT_SCRIPT_TERMINATE_LENGTH);
  WriteLe32(table + BOOT_SCRIPT_HEADER_TOTAL_LENGTH_OFFSET, static_cast<UINT32>(closedLength));
  return state->TableBase;
}

// Also runs once at registration, before the protocol exists: then it does nothing.
VOID EFIAPI BootScriptOnDxeSmmReadyToLock(EFI_EVENT, VOID *) {
  VOID *interface = nullptr;
  if (EFI_ERROR(mBootServices->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, nullptr, &interface))) return;
  BOOT_SCRIPT_TABLE_STATE *state = mBootScriptState;
  if (state == nullptr || state->Locked == 1) return;
  // A table that cannot be closed stays unlocked and unsaved: restored in place at
  // resume, it would run whatever follows its last record.
  if (state->TableBase != 0 && BootScriptCloseTable() == 0) return;
  state->Locked = 1;
  // No lock box result changes what happens next.
  (VOID) LockBoxSave(&gBootScriptDataLockBoxGuid, reinterpret_cast<VOID *>(state->TableBase), TableBytes(*state));
  (VOID) LockBoxSetAttributes(&gBootScriptDataLockBoxGuid, LOCK_BOX_RESTORE_IN_PLACE);
  (VOID) LockBoxSave(&gBootScriptTableBaseLockBoxGuid, &state->TableBase, sizeof(state->TableBase));
  (VOID) LockBoxSetAttributes(&gBootScriptTableBaseLockBoxGuid, LOCK_BOX_RESTORE_IN_PLACE);
}

// The shared record is read once, into the SMM copy; an unusable snapshot leaves the
// copy empty and nothing closed or saved. The SMM side then works on the copy alone.
EFI_STATUS EFIAPI BootScriptOnSmmReadyToLock(const EFI_GUID *, VOID *, EFI_HANDLE) {
  BOOT_SCRIPT_TABLE_STATE *shared = mBootScriptState;
  BOOT_SCRIPT_TABLE_STATE *copy = mBootScriptSmmState;
  if (shared == copy) return EFI_SUCCESS;
  mBootScriptState = copy;
  if (copy->TableBase == 0) {
    if (shared != nullptr) CopyMem(copy, shared, sizeof *copy);
    const BOOLEAN usable = SnapshotUsable(*copy);
    if (!usable) ZeroMem(copy, sizeof *copy);
    copy->IsSmmCopy = 1;
    if (!usable) return EFI_SUCCESS;
  }
  BootScriptOnDxeSmmReadyToLock(nullptr, nullptr);
  return EFI_SUCCESS;
}

// At the first of SMM exit-boot-services and SMM legacy boot; on the SMM copy only.
EFI_STATUS EFIAPI BootScriptOnSmmBootEnd(const EFI_GUID *, VOID *, EFI_HANDLE) {
  BOOT_SCRIPT_TABLE_STATE *state = mBootScriptSmmState;
  // A copy that SMM ready-to-lock never took holds nothing of this boot's table.
  if (state == nullptr || state->IsSmmCopy != 1 || state->RuntimePhase == 1) return EFI_SUCCESS;
  state->BootTimeLength = state->TableLength + BOOT_SCRIPT_TERMINATE_LENGTH;
  // The table memory again holds the copy saved at ready-to-lock.
  (VOID) LockBoxRestoreInPlace(&gBootScriptDataLockBoxGuid);
  // A table whose pages cannot hold its terminator was never closed: there is no
  // boot-time part to save, and reading one would run past the table.
  if (ClosedLength(*state) <= TableBytes(*state)) {
    (VOID) LockBoxSave(&gBootScriptBootTimeLockBoxGuid, reinterpret_cast<VOID *>(state->TableBase),
                       state->BootTimeLength);
  }
  state->RuntimePhase = 1;
  state->RestoredCopy = 1;
  (VOID) LockBoxSave(&gBootScriptSmmStateLockBoxGuid, state, sizeof(BOOT_SCRIPT_TABLE_STATE));
  (VOID) LockBoxSetAttributes(&gBootScriptSmmStateLockBoxGuid, LOCK_BOX_RESTORE_IN_PLACE);
  state->RestoredCopy = 0;
  return EFI_SUCCESS;
}

VOID BootScriptFinalize(VOID) {
  if (mBootScriptReadyToLockEvent != nullptr) {
    (VOID) mBootServices->CloseEvent(mBootScriptReadyToLockEvent);
    mBootScriptReadyToLockEvent = nullptr;
  }
  if (mBootScriptSmst != nullptr) {
    CancelSmmNotify(&gSmmExitBootServicesProtocolGuid, mSmmExitBootServicesRegistration);
    CancelSmmNotify(&gSmmLegacyBootProtocolGuid, mSmmLegacyBootRegistration);
    CancelSmmNotify(&gEfiSmmReadyToLockProtocolGuid, mSmmReadyToLockRegistration);
  }
  // Each record is unpublished before it is freed: one whose PCD still names it stays
  // allocated, a small leak rather than a shared record in freed memory.
  if (mBootScriptStateAllocated && !EFI_ERROR(SetPcdAddress(PCD_BOOT_SCRIPT_STATE_ADDRESS, 0))) {
    (VOID) mBootServices->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(mBootScriptState), kStatePages);
    mBootScriptStateAllocated = FALSE;
    mBootScriptState = nullptr;
  }
  if (mBootScriptSmst != nullptr && mBootScriptSmmStateAllocated &&
      !EFI_ERROR(SetPcdAddress(PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS, 0))) {
    (VOID) mBootScriptSmst->SmmFreePool(mBootScriptSmmState);
    mBootScriptSmmStateAllocated = FALSE;
    mBootScriptSmmState = nullptr;
  }
}

}  // extern "C"
