// HII package formats and the HII database and string protocols, written from the
// UEFI specification (Human Interface Infrastructure).
#pragma once

#include "Uefi/Tables.h"

inline constexpr EFI_GUID gEfiHiiDatabaseProtocolGuid = MakeGuid("EF9FC172-A1B2-4693-B327-6D32FC416042");
inline constexpr EFI_GUID gEfiHiiStringProtocolGuid = MakeGuid("0FD96974-23AA-4CDC-B9CB-98D17750322A");

#pragma pack(push, 1)
// Length is 24 bits, Type 8 bits, in one little-endian UINT32.
struct EFI_HII_PACKAGE_HEADER {
  // The packed layout gives these structs byte alignment, so they can be laid over packages that
  // follow one another in a buffer without padding.
  UINT32 LengthAndType;
};
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4);

struct EFI_HII_PACKAGE_LIST_HEADER {
  // PackageLength counts the whole list in bytes, this 20-byte header and the closing end package
  // included.
  EFI_GUID PackageListGuid;
  UINT32 PackageLength;
};
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20);

struct EFI_HII_STRING_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  // HdrSize and StringInfoOffset both count from the start of the package header, and
  // StringInfoOffset leads to the first string block. Language has variable length, so sizeof (47)
  // is not the header size: "en-US" needs 6 bytes with its NUL, giving 46 + 6 = 52.
  UINT32 HdrSize;
  UINT32 StringInfoOffset;
  CHAR16 LanguageWindow[16];
  // A string identifier, not text: the string it names holds the printable name of the language.
  EFI_STRING_ID LanguageName;
  CHAR8 Language[1];  // NUL-terminated ASCII, variable length
};
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow) == 12);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName) == 44);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) == 46);
#pragma pack(pop)

// The two helpers split one word. 0x04000034 gives length 0x34 (52 bytes, header included) and
// type 0x04, a string package.
inline constexpr UINT32 HiiPackageLength(UINT32 LengthAndType) { return LengthAndType & 0x00FFFFFFU; }
inline constexpr UINT8 HiiPackageType(UINT32 LengthAndType) { return static_cast<UINT8>(LengthAndType >> 24); }

// A search filter for ListPackageLists, not a type that a stored package carries.
#define EFI_HII_PACKAGE_TYPE_ALL 0x00
#define EFI_HII_PACKAGE_STRINGS 0x04
// Closes a package list. The package is a bare header, so its word is 0xDF000004.
#define EFI_HII_PACKAGE_END 0xDF

// String block types.
#define EFI_HII_SIBT_END 0x00
#define EFI_HII_SIBT_STRING_SCSU 0x10
#define EFI_HII_SIBT_STRING_SCSU_FONT 0x11
// The STRINGS forms hold a count and then that many strings, so one block uses up several
// consecutive string identifiers.
#define EFI_HII_SIBT_STRINGS_SCSU 0x12
#define EFI_HII_SIBT_STRINGS_SCSU_FONT 0x13
#define EFI_HII_SIBT_STRING_UCS2 0x14
#define EFI_HII_SIBT_STRING_UCS2_FONT 0x15
#define EFI_HII_SIBT_STRINGS_UCS2 0x16
#define EFI_HII_SIBT_STRINGS_UCS2_FONT 0x17
#define EFI_HII_SIBT_DUPLICATE 0x20
// Skip blocks carry no text but still advance the current identifier by their count, so a parser
// that ignores them would number all later strings wrongly.
#define EFI_HII_SIBT_SKIP2 0x21
#define EFI_HII_SIBT_SKIP1 0x22
#define EFI_HII_SIBT_EXT1 0x30
#define EFI_HII_SIBT_EXT2 0x31
#define EFI_HII_SIBT_EXT4 0x32
#define EFI_HII_SIBT_FONT 0x40

// Glyph width controls inside UCS-2 text.
#define NARROW_CHAR 0xFFF0
#define WIDE_CHAR 0xFFF1

struct EFI_FONT_INFO;
struct EFI_HII_DATABASE_PROTOCOL;
struct EFI_HII_STRING_PROTOCOL;

// Member order is the binary interface: firmware fills this table, and calls go through fixed
// offsets. The VOID * members hold the places of functions that have no typed signature here, so
// none may be removed or reordered.
struct EFI_HII_DATABASE_PROTOCOL {
  EFI_STATUS(EFIAPI *NewPackageList)(const EFI_HII_DATABASE_PROTOCOL *This,
                                     const EFI_HII_PACKAGE_LIST_HEADER *PackageList, EFI_HANDLE DriverHandle,
                                     EFI_HII_HANDLE *Handle);
  EFI_STATUS(EFIAPI *RemovePackageList)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle);
  VOID *UpdatePackageList;
  // Handles of the package lists that hold a package of PackageType (0: any); PackageGuid
  // only narrows GUID packages (type 1). *HandleBufferLength is in bytes.
  EFI_STATUS(EFIAPI *ListPackageLists)(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                       const EFI_GUID *PackageGuid, UINTN *HandleBufferLength,
                                       EFI_HII_HANDLE *Handle);
  VOID *ExportPackageLists;
  VOID *RegisterPackageNotify;
  VOID *UnregisterPackageNotify;
  VOID *FindKeyboardLayouts;
  VOID *GetKeyboardLayout;
  VOID *SetKeyboardLayout;
  VOID *GetPackageListHandle;
};
static_assert(sizeof(EFI_HII_DATABASE_PROTOCOL) == 11 * 8);

struct EFI_HII_STRING_PROTOCOL {
  EFI_STATUS(EFIAPI *NewString)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                EFI_STRING_ID *StringId, const CHAR8 *Language, const CHAR16 *LanguageName,
                                const CHAR16 *String, const EFI_FONT_INFO *StringFontInfo);
  // StringSize is in bytes, not characters: it passes in the buffer size and, on
  // EFI_BUFFER_TOO_SMALL, returns the size needed.
  EFI_STATUS(EFIAPI *GetString)(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                                EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, CHAR16 *String,
                                UINTN *StringSize, EFI_FONT_INFO **StringFontInfo);
  EFI_STATUS(EFIAPI *SetString)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                EFI_STRING_ID StringId, const CHAR8 *Language, const CHAR16 *String,
                                const EFI_FONT_INFO *StringFontInfo);
  // Languages receives one NUL-terminated ASCII list with semicolons between the codes.
  EFI_STATUS(EFIAPI *GetLanguages)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                   CHAR8 *Languages, UINTN *LanguagesSize);
  EFI_STATUS(EFIAPI *GetSecondaryLanguages)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                            const CHAR8 *PrimaryLanguage, CHAR8 *SecondaryLanguages,
                                            UINTN *SecondaryLanguagesSize);
};
static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 5 * 8);
