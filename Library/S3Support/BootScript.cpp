// The boot script table's shared state: found through PcdBootScriptStateAddress or
// created and published, closed and saved in lock boxes at DXE SMM ready-to-lock. In
// SMM, an SMM copy of the state takes over at SMM ready-to-lock, and at the end of
// boot the table is restored from its lock box and its boot-time part saved. This
// driver appends no records; other modules do, through the shared record.
//
// In SMM, the shared record is memory that code outside SMM can change at any time:
// at SMM ready-to-lock it is read once, into SMRAM, and checked there; the SMM side
// decides from that snapshot alone and only writes the fields it locks.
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

// Memory that code outside SMM hands the SMM side to read and write: system memory
// wholly outside SMRAM.
BOOLEAN SmmMayTouch(UINT64 Address, UINT64 Length) {
  return SmramPlace(Address, Length) == SmramOutside && InSystemMemory(Address, Length);
}

// A snapshot the SMM side may act on: a table in system memory outside SMRAM whose
// pages hold the script and its terminator.
BOOLEAN SnapshotUsable(const BOOT_SCRIPT_TABLE_STATE &State) {
  return State.TableBase != 0 && ClosedLength(State) <= TableBytes(State) &&
         SmmMayTouch(State.TableBase, TableBytes(State));
}

// Withdraws the SMM copy's record from the SMM database and frees the copy; a copy
// still recorded stays. FALSE when it stays.
BOOLEAN DropSmmCopy(VOID *Copy) {
  if (mBootScriptSmmStateHandle != nullptr) {
    if (EFI_ERROR(mBootScriptSmst->SmmUninstallProtocolInterface(mBootScriptSmmStateHandle,
                                                                 &gBootScriptSmmStateRecordGuid, Copy))) {
      return FALSE;
    }
    mBootScriptSmmStateHandle = nullptr;
  }
  (VOID) mBootScriptSmst->SmmFreePool(Copy);
  return TRUE;
}

// In SMM: the SMM copy, found or created, and the notifications that drive it. The PCD
// can be written from outside SMM, so a copy is shared only when the SMM database,
// which only SMM code writes, records the same address: the module that allocates the
// copy records it there. Any other PCD value leaves the SMM side idle: nothing is
// written there, and no second copy replaces what peers were given.
VOID SetUpSmmCopy(VOID) {
  // SMRAM unknown: nothing can be checked, and the SMM side changes nothing.
  if (mSmramRangeCount == 0) return;
  EFI_SMM_SYSTEM_TABLE2 *smst = mBootScriptSmst;
  UINT64 smmRecord = PcdAddress(PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
  VOID *recorded = nullptr;
  if (!EFI_ERROR(smst->SmmLocateProtocol(&gBootScriptSmmStateRecordGuid, nullptr, &recorded))) {
    // The PCD no longer names the recorded copy: its owner's notifications do the work.
    if (reinterpret_cast<UINT64>(recorded) != smmRecord) return;
  } else if (smmRecord != 0) {
    return;
  } else {
    VOID *buffer = nullptr;
    if (EFI_ERROR(smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(BOOT_SCRIPT_TABLE_STATE), &buffer)) ||
        buffer == nullptr) {
      return;
    }
    ZeroMem(buffer, sizeof(BOOT_SCRIPT_TABLE_STATE));
    if (EFI_ERROR(smst->SmmInstallProtocolInterface(&mBootScriptSmmStateHandle, &gBootScriptSmmStateRecordGuid,
                                                    EFI_NATIVE_INTERFACE, buffer)) ||
        EFI_ERROR(SetPcdAddress(PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS, reinterpret_cast<UINT64>(buffer)))) {
      (VOID) DropSmmCopy(buffer);
      return;
    }
    mBootScriptSmmStateAllocated = TRUE;
    smmRecord = reinterpret_cast<UINT64>(buffer);
    (VOID) smst->SmmRegisterProtocolNotify(&gSmmExitBootServicesProtocolGuid, BootScriptOnSmmBootEnd,
                                           &mSmmExitBootServicesRegistration);
    (VOID) smst->SmmRegisterProtocolNotify(&gSmmLegacyBootProtocolGuid, BootScriptOnSmmBootEnd,
                                           &mSmmLegacyBootRegistration);
  }
  mBootScriptSmmState = StateAt(smmRecord);
  (VOID) smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, BootScriptOnSmmReadyToLock,
                                         &mSmmReadyToLockRegistration);
}

VOID CancelSmmNotify(const EFI_GUID *Protocol, VOID *&Registration) {
  if (Registration == nullptr) return;
  (VOID) mBootScriptSmst->SmmRegisterProtocolNotify(Protocol, nullptr, &Registration);
  Registration = nullptr;
}

// A record appended later overwrites the terminator: TableLength is left as it is. A
// table whose length leaves no room for the terminator inside its pages is not
// written to, and reads as no table.
UINT64 CloseTable(const BOOT_SCRIPT_TABLE_STATE *State) {
  if (State == nullptr || State->TableBase == 0) return 0;
  const UINT64 closedLength = ClosedLength(*State);
  // Fitting in its pages, the table has at least one page: the header field fits too.
  if (closedLength > TableBytes(*State)) return 0;
  UINT8 *table = reinterpret_cast<UINT8 *>(State->TableBase);
  UINT8 *terminator = table + State->TableLength;
  terminator[0] = static_cast<UINT8>(BOOT_SCRIPT_TERMINATE_OPCODE & 0xFF);
  terminator[1] = static_cast<UINT8>(BOOT_SCRIPT_TERMINATE_OPCODE >> 8);
  terminator[2] = static_cast<UINT8>(BOOT_SCRIPT_TERMINATE_LENGTH);
  WriteLe32(table + BOOT_SCRIPT_HEADER_TOTAL_LENGTH_OFFSET, static_cast<UINT32>(closedLength));
  return State->TableBase;
}

// The table inside its pages still ends on its terminator.
BOOLEAN Terminated(const BOOT_SCRIPT_TABLE_STATE &State) {
  if (ClosedLength(State) > TableBytes(State)) return FALSE;
  const UINT8 *terminator = reinterpret_cast<const UINT8 *>(State.TableBase) + State.TableLength;
  return ReadLe16(terminator) == BOOT_SCRIPT_TERMINATE_OPCODE && terminator[2] == BOOT_SCRIPT_TERMINATE_LENGTH;
}

// A lock box that the S3 resume restores to where it was saved from. No lock box
// result changes what happens next.
VOID SaveInPlace(const EFI_GUID *Guid, VOID *Buffer, UINTN Length) {
  (VOID) LockBoxSave(Guid, Buffer, Length);
  (VOID) LockBoxSetAttributes(Guid, LOCK_BOX_RESTORE_IN_PLACE);
}

// The DXE ready-to-lock work on the table Snapshot describes. Record is the shared
// record: it takes Locked, and the table-base lock box saves and restores its
// TableBase field. Outside SMM both are the shared record; in SMM, Snapshot is what
// was read of it once, into SMRAM, and Record's TableBase is set from it before the
// box saves that field.
VOID LockTable(BOOT_SCRIPT_TABLE_STATE *Record, BOOT_SCRIPT_TABLE_STATE &Snapshot) {
  VOID *interface = nullptr;
  if (EFI_ERROR(mBootServices->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, nullptr, &interface))) return;
  if (Snapshot.Locked == 1) return;
  // A table that cannot be closed stays unlocked and unsaved: restored in place at
  // resume, it would run whatever follows its last record.
  if (Snapshot.TableBase != 0 && CloseTable(&Snapshot) == 0) return;
  Snapshot.Locked = 1;
  Record->Locked = 1;
  SaveInPlace(&gBootScriptDataLockBoxGuid, reinterpret_cast<VOID *>(Snapshot.TableBase), TableBytes(Snapshot));
  Record->TableBase = Snapshot.TableBase;
  SaveInPlace(&gBootScriptTableBaseLockBoxGuid, &Record->TableBase, sizeof(Record->TableBase));
}

}  // namespace

extern "C" {

BOOT_SCRIPT_TABLE_STATE *mBootScriptState = nullptr;
BOOT_SCRIPT_TABLE_STATE *mBootScriptSmmState = nullptr;
BOOLEAN mBootScriptStateAllocated = FALSE;
BOOLEAN mBootScriptSmmStateAllocated = FALSE;
EFI_SMM_SYSTEM_TABLE2 *mBootScriptSmst = nullptr;
EFI_HANDLE mBootScriptSmmStateHandle = nullptr;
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

UINT64 BootScriptCloseTable(VOID) { return CloseTable(mBootScriptState); }

// Also runs once at registration, before the protocol exists: then it does nothing.
VOID EFIAPI BootScriptOnDxeSmmReadyToLock(EFI_EVENT, VOID *) {
  BOOT_SCRIPT_TABLE_STATE *state = mBootScriptState;
  if (state != nullptr) LockTable(state, *state);
}

// The DXE ready-to-lock work runs on the shared record, decided from a snapshot; an
// unusable snapshot closes and saves nothing. An SMM copy not yet filled takes the
// snapshot (empty when unusable); one already filled stays as it is. From then on the
// SMM side works on the copy alone.
EFI_STATUS EFIAPI BootScriptOnSmmReadyToLock(const EFI_GUID *, VOID *, EFI_HANDLE) {
  BOOT_SCRIPT_TABLE_STATE *shared = mBootScriptState;
  BOOT_SCRIPT_TABLE_STATE *copy = mBootScriptSmmState;
  if (shared == copy) return EFI_SUCCESS;
  BOOT_SCRIPT_TABLE_STATE snapshot{};  // on the SMM stack, in SMRAM
  // The SMM side writes the shared record's Locked and TableBase: a record in SMRAM or
  // in a device window is none, or code outside SMM would choose where SMM writes.
  const UINT64 record = reinterpret_cast<UINT64>(shared);
  if (shared != nullptr && SmmMayTouch(record, sizeof snapshot)) {
    CopyMem(&snapshot, shared, sizeof snapshot);
  }
  if (SnapshotUsable(snapshot)) {
    LockTable(shared, snapshot);
  } else {
    ZeroMem(&snapshot, sizeof snapshot);
  }
  // The copy takes only what the snapshot was checked for: the shared record's other
  // bytes are anyone's outside SMRAM.
  if (copy->TableBase == 0) {
    ZeroMem(copy, sizeof *copy);
    copy->TableBase = snapshot.TableBase;
    copy->TableLength = snapshot.TableLength;
    copy->TablePages = snapshot.TablePages;
    copy->Locked = snapshot.Locked == 1 ? 1 : 0;
    copy->IsSmmCopy = 1;
  }
  mBootScriptState = copy;
  return EFI_SUCCESS;
}

// At the first of SMM exit-boot-services and SMM legacy boot; on the SMM copy only.
EFI_STATUS EFIAPI BootScriptOnSmmBootEnd(const EFI_GUID *, VOID *, EFI_HANDLE) {
  BOOT_SCRIPT_TABLE_STATE *state = mBootScriptSmmState;
  // A copy that SMM ready-to-lock never took holds nothing of this boot's table.
  if (state == nullptr || state->IsSmmCopy != 1 || state->RuntimePhase == 1) return EFI_SUCCESS;
  state->BootTimeLength = state->TableLength + BOOT_SCRIPT_TERMINATE_LENGTH;
  // The OS owns the table memory now: only a table the restore just put back from its
  // lock box, ending on its terminator where the copy says, is this boot's script.
  if (!EFI_ERROR(LockBoxRestoreInPlace(&gBootScriptDataLockBoxGuid)) && Terminated(*state)) {
    (VOID) LockBoxSave(&gBootScriptBootTimeLockBoxGuid, reinterpret_cast<VOID *>(state->TableBase),
                       state->BootTimeLength);
  }
  state->RuntimePhase = 1;
  state->RestoredCopy = 1;
  SaveInPlace(&gBootScriptSmmStateLockBoxGuid, state, sizeof(BOOT_SCRIPT_TABLE_STATE));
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
  // allocated, a small leak rather than a shared record in freed memory. A locked
  // record stays too, published: the table-base lock box, which cannot be withdrawn,
  // restores into its TableBase field.
  if (mBootScriptStateAllocated && mBootScriptState->Locked != 1 &&
      !EFI_ERROR(SetPcdAddress(PCD_BOOT_SCRIPT_STATE_ADDRESS, 0))) {
    (VOID) mBootServices->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(mBootScriptState), kStatePages);
    mBootScriptStateAllocated = FALSE;
    mBootScriptState = nullptr;
  }
  if (mBootScriptSmst != nullptr && mBootScriptSmmStateAllocated &&
      !EFI_ERROR(SetPcdAddress(PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS, 0)) && DropSmmCopy(mBootScriptSmmState)) {
    mBootScriptSmmStateAllocated = FALSE;
    mBootScriptSmmState = nullptr;
  }
}

}  // extern "C"
