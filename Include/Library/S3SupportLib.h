// S3 resume support: lock box requests, the boot script table's shared state, and the
// S3 save library's two events.
#pragma once

#include "Guid/BootScript.h"
#include "Protocol/SmmCommunication.h"
#include "Protocol/SmmSystemTable.h"
#include "Uefi/Tables.h"

extern "C" {

// Lock box requests. Each returns the ReturnStatus the service wrote into the message
// (0xFFFFFFFFFFFFFFFF when it never answered); EFI_INVALID_PARAMETER for bad arguments
// and EFI_NOT_STARTED without EFI_SMM_COMMUNICATION_PROTOCOL, with nothing sent.
EFI_STATUS LockBoxSave(const EFI_GUID *Guid, VOID *Buffer, UINTN Length);
EFI_STATUS LockBoxSetAttributes(const EFI_GUID *Guid, UINT64 Attributes);
EFI_STATUS LockBoxRestoreInPlace(const EFI_GUID *Guid);
// Cached once found; a failed search is tried again on the next call. In SMM the buffer
// is taken once, at start-up, by LockBoxTakeCommBuffer, and never looked up again.
EFI_SMM_COMMUNICATION_PROTOCOL *LockBoxGetCommunication(VOID);
UINT64 LockBoxGetCommBuffer(VOID);
VOID LockBoxTakeCommBuffer(VOID);

extern EFI_SMM_COMMUNICATION_PROTOCOL *mLockBoxSmmCommunication;
extern UINT64 mLockBoxCommBuffer;

// In SMM, at start-up: SMRAM, system memory and the communication buffer, each read
// once from memory outside SMRAM and kept in the image.
VOID TakeSmmSnapshot(VOID);
// Whether [Address, Address + Length) lies wholly in one run of system memory of the
// memory map taken by TakeSmmSnapshot (FALSE for every range without one).
BOOLEAN InSystemMemory(UINT64 Address, UINT64 Length);
// Whether TakeSmmSnapshot could read the memory map at all.
BOOLEAN SystemMemoryKnown(VOID);

// Boot script state set-up; always EFI_SUCCESS.
EFI_STATUS BootScriptInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Writes the terminator and the total length; the table address, or 0 without a table.
UINT64 BootScriptCloseTable(VOID);
VOID EFIAPI BootScriptOnDxeSmmReadyToLock(EFI_EVENT Event, VOID *Context);
EFI_STATUS EFIAPI BootScriptOnSmmReadyToLock(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
EFI_STATUS EFIAPI BootScriptOnSmmBootEnd(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
// Undoes what BootScriptInitialize set up, after a failed module entry.
VOID BootScriptFinalize(VOID);

extern BOOT_SCRIPT_TABLE_STATE *mBootScriptState;
extern BOOT_SCRIPT_TABLE_STATE *mBootScriptSmmState;
extern BOOLEAN mBootScriptStateAllocated;
extern BOOLEAN mBootScriptSmmStateAllocated;
extern EFI_SMM_SYSTEM_TABLE2 *mBootScriptSmst;
extern EFI_HANDLE mBootScriptSmmStateHandle;  // carries gBootScriptSmmStateRecordGuid
extern EFI_EVENT mBootScriptReadyToLockEvent;
extern VOID *mSmmExitBootServicesRegistration;
extern VOID *mSmmLegacyBootRegistration;
extern VOID *mSmmReadyToLockRegistration;

// The AMD S3 save library: a DXE SMM ready-to-lock notification and a ready-to-boot
// event. The finaliser closes both and halts (0xA0970, 0xA0975) when a close fails.
EFI_STATUS S3SaveLibraryInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID S3SaveLibraryFinalize(VOID);
VOID EFIAPI S3SaveOnDxeSmmReadyToLock(EFI_EVENT Event, VOID *Context);
VOID EFIAPI S3SaveOnReadyToBoot(EFI_EVENT Event, VOID *Context);

extern EFI_EVENT mS3SaveReadyToLockEvent;
extern EFI_EVENT mS3SaveReadyToBootEvent;
// The boot phases the library's notifications have seen.
extern BOOLEAN mS3SaveSmmLocked;
extern BOOLEAN mS3SaveReadyToBoot;

}  // extern "C"
