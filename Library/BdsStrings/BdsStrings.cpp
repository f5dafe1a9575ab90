// Registers the boot-manager string package, fills string IDs 13 to 15 with the
// version strings of the flash's version region, and keeps the boot manager's
// shared-state record in the protocol database (found, or installed here).
#include <stdarg.h>

#include "Library/Memory.h"
#include "Library/BdsStringsLib.h"
#include "Library/EnvironmentLib.h"
#include "Library/FlashMapLib.h"
#include "Library/HiiProtocolsLib.h"
#include "Library/UefiGlobals.h"

extern "C" {

// BdsStringsInitialize drives the start: it settles the shared-state record, registers the
// strings, replaces the version placeholders and last sets up a notification for an awaited
// protocol. The handle that BdsAddPackages returns is what the string setter needs, so
// registration must come before the version strings. The setter in turn asks the HII database
// which languages the package list has. These globals carry the results between calls, and
// BdsStringsFinalize closes the event if the notification has not done so. The service pointers
// must be set before the first call.
BDS_SHARED_STATE *mBdsSharedState = nullptr;
EFI_HII_HANDLE mBdsStringPackHandle = nullptr;
// Both the notification and the finaliser clear this after closing the event, so null means there
// is nothing left to close.
EFI_EVENT mBdsAwaitedProtocolEvent = nullptr;
VOID *mBdsAwaitedProtocol = nullptr;

}  // extern "C"

namespace {

constexpr UINT8 kInitialFlags[5] = {0, 0, 1, 1, 0};
constexpr UINTN kPackageArrayLengthSize = 4;
// 20 bytes of list header plus 4 for the closing END package, 24 in all.
constexpr UINTN kPackageListOverhead = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EFI_HII_PACKAGE_HEADER);
// A package header holds the length in its low 24 bits and the type in the top byte.
constexpr UINT32 kEndPackage = 4U | (static_cast<UINT32>(EFI_HII_PACKAGE_END) << 24);
constexpr CHAR8 kLanguageSeparator = ';';
constexpr CHAR8 kUefiPrivateTag[] = "x-UEFI";
// Without the terminator, so the comparison is a prefix test and longer tags that begin with
// x-UEFI match too.
constexpr UINTN kUefiPrivateTagLength = sizeof kUefiPrivateTag - 1;

// Where each version string starts in the version region, by version index 2, 3, 4.
constexpr UINT32 kFirstVersionIndex = 2;
constexpr UINTN kVersionOffsets[] = {14, 39, 65};
// Bounds the accepted indexes and also the loop at start. A fourth offset would therefore
// overwrite string ID 16, "BIOS Version", as well.
constexpr UINTN kVersionCount = sizeof kVersionOffsets / sizeof kVersionOffsets[0];

EFI_STATUS PutSharedStateInPlace(VOID) {
  // A record that is already published is adopted as it stands; the initial values below apply
  // only to a new one.
  if (!EFI_ERROR(mBootServices->LocateProtocol(&gBdsSharedStateProtocolGuid, nullptr,
                                               reinterpret_cast<VOID **>(&mBdsSharedState)))) {
    return EFI_SUCCESS;
  }
  auto *state = static_cast<BDS_SHARED_STATE *>(AllocateZeroedPool(EfiBootServicesData, sizeof(BDS_SHARED_STATE)));
  if (state == nullptr) {
    mBdsSharedState = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(state->Flags, kInitialFlags, sizeof kInitialFlags);
  // An empty circular list: both links hold the address of the forward link, which serves as the
  // list head.
  state->ListForwardLink = &state->ListForwardLink;
  state->ListBackLink = &state->ListForwardLink;
  EFI_HANDLE handle = nullptr;
  // The record must be complete by now, since installing it makes it visible to other drivers.
  const EFI_STATUS status =
      mBootServices->InstallProtocolInterface(&handle, &gBdsSharedStateProtocolGuid, EFI_NATIVE_INTERFACE, state);
  if (EFI_ERROR(status)) {
    (VOID) mBootServices->FreePool(state);
    mBdsSharedState = nullptr;
    return status;
  }
  mBdsSharedState = state;
  return EFI_SUCCESS;
}

BOOLEAN IsUefiPrivateLanguage(const CHAR8 *Language) {
  for (UINTN i = 0; i < kUefiPrivateTagLength; ++i) {
    // A shorter tag differs at its terminator at the latest, so nothing past its end is read.
    if (Language[i] != kUefiPrivateTag[i]) return FALSE;
  }
  return TRUE;
}

}  // namespace

extern "C" {

EFI_STATUS BdsStringsInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
  EFI_STATUS status = PutSharedStateInPlace();
  if (EFI_ERROR(status)) return status;
  // Checked after the shared state, so that record stays published even when the HII protocols are
  // absent and this fails.
  if (mHiiDatabase == nullptr || mHiiString == nullptr) return EFI_NOT_FOUND;

  mBdsStringPackHandle = BdsAddPackages(&gBdsStringPackageListGuid, ImageHandle, &BootManagerStrings, nullptr);
  if (mBdsStringPackHandle == nullptr) return EFI_ABORTED;

  for (UINT32 i = 0; i < kVersionCount; ++i) {
    CHAR16 buffer[kVersionStringCapacity];
    // In characters, and set anew on each pass because GetFlashVersionString overwrites it with
    // the length it needs.
    UINTN size = kVersionStringCapacity;
    // An ID whose version string cannot be read keeps its placeholder.
    if (EFI_ERROR(GetFlashVersionString(kFirstVersionIndex + i, &size, buffer))) continue;
    (VOID) BdsSetStringInAllLanguages(mBdsStringPackHandle, static_cast<EFI_STRING_ID>(kFirstVersionStringId + i),
                                      buffer);
  }

  CreateProtocolNotifyEvent(&gBdsAwaitedProtocolGuid, BdsAwaitedProtocolNotify, &mBdsAwaitedProtocolEvent);
  return EFI_SUCCESS;
}

VOID EFIAPI BdsAwaitedProtocolNotify(EFI_EVENT Event, VOID *) {
  // If the protocol is not there yet, the event stays open and a later signal tries again.
  if (EFI_ERROR(mBootServices->LocateProtocol(&gBdsAwaitedProtocolGuid, nullptr, &mBdsAwaitedProtocol))) return;
  (VOID) mBootServices->CloseEvent(Event);
  // Closed: the finaliser must not close it a second time.
  if (Event == mBdsAwaitedProtocolEvent) mBdsAwaitedProtocolEvent = nullptr;
}

VOID BdsStringsFinalize(VOID) {
  if (mBdsAwaitedProtocolEvent == nullptr) return;
  (VOID) mBootServices->CloseEvent(mBdsAwaitedProtocolEvent);
  mBdsAwaitedProtocolEvent = nullptr;
}

// The arguments after DriverHandle are package arrays ended by a null pointer. The list is walked
// afresh to check the first one, to add up the sizes and to copy, so it must be the same
// null-terminated list throughout. A null return covers every failure.
EFI_HII_HANDLE BdsAddPackages(const EFI_GUID *PackageListGuid, EFI_HANDLE DriverHandle, ...) {
  va_list args;
  va_start(args, DriverHandle);
  const VOID *first = va_arg(args, const VOID *);
  va_end(args);
  if (PackageListGuid == nullptr || first == nullptr) return nullptr;

  UINTN total = 0;
  va_start(args, DriverHandle);
  for (const VOID *a = va_arg(args, const VOID *); a != nullptr; a = va_arg(args, const VOID *)) {
    // The leading length counts its own 4 bytes, which do not go into the package list: an array
    // that says 100 adds 96.
    total += ReadLe32(static_cast<const UINT8 *>(a)) - kPackageArrayLengthSize;
  }
  va_end(args);
  if (total == 0) return nullptr;

  // For that single array of 100 this is 96 + 24 = 120 bytes.
  const UINTN listLength = total + kPackageListOverhead;
  auto *list = static_cast<UINT8 *>(AllocateZeroedPool(EfiBootServicesData, listLength));
  if (list == nullptr) return nullptr;
  // The list is needed only for the NewPackageList call, so it is freed on success as well as on
  // failure.
  ScopeGuard freeList([list] { (VOID) mBootServices->FreePool(list); });

  CopyMem(list, PackageListGuid, sizeof(EFI_GUID));
  WriteLe32(list + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), static_cast<UINT32>(listLength));
  UINTN at = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  va_start(args, DriverHandle);
  for (const VOID *a = va_arg(args, const VOID *); a != nullptr; a = va_arg(args, const VOID *)) {
    const auto *bytes = static_cast<const UINT8 *>(a);
    const UINTN length = ReadLe32(bytes) - kPackageArrayLengthSize;
    CopyMem(list + at, bytes + kPackageArrayLengthSize, length);
    at += length;
  }
  va_end(args);
  // at is now listLength - 4, so the END package fills exactly the last 4 bytes.
  WriteLe32(list + at, kEndPackage);

  EFI_HII_HANDLE handle = nullptr;
  if (EFI_ERROR(mHiiDatabase->NewPackageList(mHiiDatabase, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list),
                                             DriverHandle, &handle))) {
    handle = nullptr;
  }
  return handle;
}

EFI_STATUS GetFlashVersionString(UINT32 Index, UINTN *Size, CHAR16 *Buffer) {
  if (Buffer == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  UINT64 base = 0, regionSize = 0;
  // Comes before the index check, so a bad index with no version region gives EFI_NOT_FOUND.
  if (EFI_ERROR(FlashMapGetRegion(&gVersionRegionTypeGuid, &base, &regionSize)) || base == 0) return EFI_NOT_FOUND;
  if (Index < kFirstVersionIndex || Index - kFirstVersionIndex >= kVersionCount) return EFI_INVALID_PARAMETER;

  // The region's size from the map bounds the string: one that does not end inside its
  // region is not a version string.
  const ByteView region(reinterpret_cast<const VOID *>(static_cast<UINTN>(base)), static_cast<UINTN>(regionSize));
  // Index 3 takes slot 1 and starts at byte 39 of the region.
  const UINTN start = kVersionOffsets[Index - kFirstVersionIndex];
  UINTN length = 0;
  for (;;) {
    if (!region.Has(start + length, 1)) return EFI_NOT_FOUND;
    if (region.U8(start + length) == 0) break;
    ++length;
  }
  const UINTN needed = length + 1;
  // Saved before *Size is overwritten. The needed count, terminator included, is reported on
  // success too: a 4-character string gives 5.
  const UINTN capacity = *Size;
  *Size = needed;
  // The buffer is still untouched here, so the caller can retry with the reported size.
  if (needed > capacity) return EFI_BUFFER_TOO_SMALL;
  for (UINTN i = 0; i < needed; ++i) {
    // Widened as a signed byte, as the version record has always been read.
    Buffer[i] = static_cast<CHAR16>(static_cast<INT16>(static_cast<INT8>(region.U8(start + i))));
  }
  return EFI_SUCCESS;
}

EFI_STRING_ID BdsSetStringInAllLanguages(EFI_HII_HANDLE Handle, EFI_STRING_ID StringId, const CHAR16 *String) {
  CHAR8 *languages = BdsGetSupportedLanguages(Handle);
  if (languages == nullptr) return 0;
  ScopeGuard freeLanguages([languages] { (VOID) mBootServices->FreePool(languages); });
  if (languages[0] == '\0') return 0;

  // Starts as an error so that a package list with nothing but x-UEFI languages returns 0.
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  for (CHAR8 *language = languages; *language != '\0';) {
    CHAR8 *next = language;
    while (*next != '\0' && *next != kLanguageSeparator) ++next;
    // Must be noted before the separator is overwritten. "en-US;zh-TW" is cut in place at the
    // semicolon, last is FALSE, and the next pass starts at "zh-TW".
    const BOOLEAN last = (*next == '\0') ? TRUE : FALSE;
    *next = '\0';
    if (!IsUefiPrivateLanguage(language)) {
      if (StringId != 0) {
        status = mHiiString->SetString(mHiiString, Handle, StringId, language, String, nullptr);
      } else {
        // Writes the new ID back into StringId, so the remaining languages take the SetString
        // branch and share that ID.
        status = mHiiString->NewString(mHiiString, Handle, &StringId, language, nullptr, String, nullptr);
      }
      // Languages handled before the failure keep the new text, although the caller gets 0.
      if (EFI_ERROR(status)) break;
    }
    if (last) break;
    language = next + 1;
  }
  return EFI_ERROR(status) ? 0 : StringId;
}

// Asks for the size first, then fetches the list into a pool buffer that the caller must free.
CHAR8 *BdsGetSupportedLanguages(EFI_HII_HANDLE Handle) {
  CHAR8 scratch[1] = {0};
  UINTN size = 0;
  // With a size of 0, "too small" is the one answer that carries a usable length; any other status
  // gives up.
  if (mHiiString->GetLanguages(mHiiString, Handle, scratch, &size) != EFI_BUFFER_TOO_SMALL) return nullptr;
  auto *languages = static_cast<CHAR8 *>(AllocateZeroedPool(EfiBootServicesData, size));
  if (languages == nullptr) return nullptr;
  if (EFI_ERROR(mHiiString->GetLanguages(mHiiString, Handle, languages, &size))) {
    (VOID) mBootServices->FreePool(languages);
    return nullptr;
  }
  return languages;
}

}  // extern "C"
