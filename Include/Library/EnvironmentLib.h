// Thin access to what the firmware provides: configuration tables, the HOB list,
// protocol notifications, variables, device path nodes, PCDs, registers and pool.
#pragma once

#include "Library/Memory.h"
#include "Pi/Hob.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/Pcd.h"
#include "Protocol/SmmBase2.h"
#include "Uefi/Tables.h"

extern "C" {

extern VOID *mHobList;
extern EFI_PCD_PROTOCOL *mPcd;

// Table gets NULL first; EFI_SUCCESS with the first matching entry, else EFI_NOT_FOUND.
EFI_STATUS LookupConfigurationTable(const EFI_GUID *Guid, VOID **Table);

// The cached HOB list, looked up in the configuration table while still unknown.
VOID *LocateHobList(VOID);
// The first GUID-extension HOB named Guid at or after HobStart, or NULL at the end HOB.
// The list comes from the firmware and is trusted.
VOID *FindGuidHobFrom(const VOID *HobStart, const EFI_GUID *Guid);
VOID *FindFirstGuidHob(const EFI_GUID *Guid);
const VOID *GetNextHob(const VOID *Hob);

// A TPL_CALLBACK notify-signal event registered for Protocol and signalled once at
// once, so NotifyFunction also runs for a protocol already installed. *Event holds the
// event before that first run: a notification that closes its own event clears the
// variable, and the caller never keeps a closed event.
VOID CreateProtocolNotifyEvent(const EFI_GUID *ProtocolGuid, EFI_EVENT_NOTIFY NotifyFunction, EFI_EVENT *Event);

// The whole variable in a new boot-services pool buffer the caller frees, with its
// size; NULL and 0 when it is absent or cannot be read.
VOID *ReadVariableWithSize(const CHAR16 *Name, const EFI_GUID *VendorGuid, UINTN *Size);

// Device path node accessors; no checks: the caller keeps them inside the path.
UINT8 DevicePathNodeType(const VOID *Node);
UINT8 DevicePathNodeSubType(const VOID *Node);
UINT16 DevicePathNodeLength(const VOID *Node);
const VOID *NextDevicePathNode(const VOID *Node);
BOOLEAN IsDevicePathEnd(const VOID *Node);

EFI_PCD_PROTOCOL *GetPcdProtocol(VOID);
UINT64 PcdGet64Ex(const EFI_GUID *Guid, UINTN TokenNumber);
EFI_STATUS PcdSet64Ex(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
// The catalogue token after Token (0 gives the first, 0 follows the last, and 0 when
// the PCD service reports an error).
UINTN GetNextCatalogueToken(UINTN Token);

UINT32 MmioOr32(UINTN Address, UINT32 OrData);
UINT8 MmioBitFieldRead8(UINTN Address, UINTN StartBit, UINTN EndBit);

// The image's EFI_LOADED_IMAGE_PROTOCOL, or NULL when the handle has none.
EFI_LOADED_IMAGE_PROTOCOL *LocateLoadedImage(EFI_HANDLE ImageHandle);

// EFI_SMM_BASE2_PROTOCOL, or NULL when the platform has none (a new lookup each call).
EFI_SMM_BASE2_PROTOCOL *LocateSmmBase2(VOID);
// The SMM test: TRUE when the SMM base protocol exists and its InSmm answers TRUE.
BOOLEAN IsInSmm(VOID);

// SMRAM as the SMRAM descriptor HOB gives it (the ranges as the processor sees them),
// learnt once in SMM, before code outside SMM could have changed the HOB list.
#define SMRAM_MAX_RANGES 8
VOID LearnSmramRanges(VOID);
extern UINTN mSmramRangeCount;  // 0: SMRAM unknown (no HOB, no range, or too many)
// Where [Address, Address + Length) lies: wholly inside one SMRAM range, clear of all
// of them, or neither. A range that wraps, and any range while SMRAM is unknown, is
// SmramPartly: trusted neither as SMRAM nor as memory outside it.
enum SMRAM_PLACE { SmramOutside, SmramInside, SmramPartly };
SMRAM_PLACE SmramPlace(UINT64 Address, UINT64 Length);

// NULL when the allocation fails.
VOID *AllocateBootPool(UINTN Size);
VOID *AllocateZeroedPool(EFI_MEMORY_TYPE PoolType, UINTN Size);

}  // extern "C"

// The data of a GUID-extension HOB, bounded by the HOB's own length.
ByteView GuidHobData(const VOID *Hob);

#define DEVICE_PATH_END_TYPE 0x7F
#define DEVICE_PATH_END_ENTIRE_SUBTYPE 0xFF
