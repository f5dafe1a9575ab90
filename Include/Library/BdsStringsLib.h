// The boot-manager string package: registered with the HII database at the end of
// start-up, with string IDs 13 to 15 carrying the version strings read from flash, and
// the boot manager's shared-state record found or installed beside it.
#pragma once

#include "Protocol/Hii.h"
#include "Uefi/Tables.h"

inline constexpr EFI_GUID gBdsStringPackageListGuid = MakeGuid("3B4D9B23-95AC-44F6-9FCD-0E9594586C72");
inline constexpr EFI_GUID gBdsSharedStateProtocolGuid = MakeGuid("DA8A55E4-4940-4AF9-9F36-2DB43EC28259");
inline constexpr EFI_GUID gBdsAwaitedProtocolGuid = MakeGuid("8BFFF2C1-0BB8-47FD-9F6A-AEC101ACBE6E");

// Shared with the other boot-manager drivers; natural alignment.
struct BDS_SHARED_STATE {
  UINT8 Flags[5];
  UINT64 Values[2];
  VOID *ListForwardLink;
  VOID *ListBackLink;
};
static_assert(offsetof(BDS_SHARED_STATE, Values) == 8);
static_assert(offsetof(BDS_SHARED_STATE, ListForwardLink) == 24);
static_assert(offsetof(BDS_SHARED_STATE, ListBackLink) == 32);
static_assert(sizeof(BDS_SHARED_STATE) == 40);

// The length field (this UINT32 included), then the en-US and zh-TW string packages.
inline constexpr UINTN kBootManagerStringsSize = 2540;
struct BOOT_MANAGER_STRINGS_ARRAY {
  UINT8 Bytes[kBootManagerStringsSize];
};

// The version strings replace these IDs: version index 2, 3 and 4.
inline constexpr EFI_STRING_ID kFirstVersionStringId = 13;
inline constexpr UINTN kVersionStringCapacity = 32;  // CHAR16, terminator included

extern "C" {

extern const BOOT_MANAGER_STRINGS_ARRAY BootManagerStrings;

extern BDS_SHARED_STATE *mBdsSharedState;
extern EFI_HII_HANDLE mBdsStringPackHandle;
extern EFI_EVENT mBdsAwaitedProtocolEvent;
extern VOID *mBdsAwaitedProtocol;

// EFI_OUT_OF_RESOURCES or the install status when the shared-state record cannot be put
// in place; EFI_NOT_FOUND without the HII protocols; EFI_ABORTED when the package list
// is refused; else EFI_SUCCESS.
EFI_STATUS BdsStringsInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The package arrays (each a UINT32 length, this field included, then packages) up to a
// NULL, registered as one package list; NULL on any failure.
EFI_HII_HANDLE BdsAddPackages(const EFI_GUID *PackageListGuid, EFI_HANDLE DriverHandle, ...);
// Version string Index (2, 3, 4) widened into Buffer; *Size in: capacity in CHAR16,
// out: characters needed with the terminator.
EFI_STATUS GetFlashVersionString(UINT32 Index, UINTN *Size, CHAR16 *Buffer);
// The ID set in every language but the x-UEFI ones (StringId 0 makes a new string);
// 0 on failure.
EFI_STRING_ID BdsSetStringInAllLanguages(EFI_HII_HANDLE Handle, EFI_STRING_ID StringId, const CHAR16 *String);
// "en-US;zh-TW" style list in a new pool buffer the caller frees; NULL on failure.
CHAR8 *BdsGetSupportedLanguages(EFI_HII_HANDLE Handle);
VOID EFIAPI BdsAwaitedProtocolNotify(EFI_EVENT Event, VOID *Context);
VOID BdsStringsFinalize(VOID);

}  // extern "C"
