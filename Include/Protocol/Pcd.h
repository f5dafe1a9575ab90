// EFI_PCD_PROTOCOL, written from the PI specification (volume 3).
#pragma once

#include "Uefi/Tables.h"

// Describes the firmware's configuration database as a table of function pointers, found through
// this GUID. A value is addressed by a token space GUID plus a token number, and the caller picks
// the getter or setter that fits the value's width. The boot script checks, for instance, read two
// 64-bit addresses through Get64.
inline constexpr EFI_GUID gEfiPcdProtocolGuid = MakeGuid("13A3F0F6-264A-3EF0-F2E0-DEC512342F34");

typedef VOID(EFIAPI *EFI_PCD_PROTOCOL_CALLBACK)(const EFI_GUID *Guid, UINTN CallBackToken, VOID *TokenData,
                                                UINTN TokenDataSize);

// Calls go through slot positions, so members must not be reordered, dropped or inserted, even
// those nobody calls.
struct EFI_PCD_PROTOCOL {
  VOID(EFIAPI *SetSku)(UINTN SkuId);
  UINT8(EFIAPI *Get8)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINT16(EFIAPI *Get16)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINT32(EFIAPI *Get32)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINT64(EFIAPI *Get64)(const EFI_GUID *Guid, UINTN TokenNumber);
  VOID *(EFIAPI *GetPtr)(const EFI_GUID *Guid, UINTN TokenNumber);
  BOOLEAN(EFIAPI *GetBool)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINTN(EFIAPI *GetSize)(const EFI_GUID *Guid, UINTN TokenNumber);
  EFI_STATUS(EFIAPI *Set8)(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI *Set16)(const EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI *Set32)(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI *Set64)(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
  // SizeOfValue is a pointer because the size travels both ways, unlike the fixed-width setters.
  EFI_STATUS(EFIAPI *SetPtr)(const EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfValue, VOID *Buffer);
  EFI_STATUS(EFIAPI *SetBool)(const EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);
  EFI_STATUS(EFIAPI *CallbackOnSet)(const EFI_GUID *Guid, UINTN CallBackToken, EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
  EFI_STATUS(EFIAPI *CancelCallback)(const EFI_GUID *Guid, UINTN CallBackToken, EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
  // TokenNumber is both input and output: the caller passes the current token and gets its
  // successor in the same variable.
  EFI_STATUS(EFIAPI *GetNextToken)(const EFI_GUID *Guid, UINTN *TokenNumber);
  EFI_STATUS(EFIAPI *GetNextTokenSpace)(const EFI_GUID **Guid);
};
// The driver relies on these function-table positions.
static_assert(offsetof(EFI_PCD_PROTOCOL, Get32) == 3 * 8);
// Each slot is one 8-byte pointer, so Get64, with four members before it, sits at byte 32.
static_assert(offsetof(EFI_PCD_PROTOCOL, Get64) == 4 * 8);
static_assert(offsetof(EFI_PCD_PROTOCOL, GetPtr) == 5 * 8);
static_assert(offsetof(EFI_PCD_PROTOCOL, GetSize) == 7 * 8);
static_assert(offsetof(EFI_PCD_PROTOCOL, Set32) == 10 * 8);
static_assert(offsetof(EFI_PCD_PROTOCOL, Set64) == 11 * 8);
static_assert(offsetof(EFI_PCD_PROTOCOL, GetNextToken) == 16 * 8);
// Eighteen pointers make 144 bytes; a member added at the end passes the offset checks but fails
// here.
static_assert(sizeof(EFI_PCD_PROTOCOL) == 18 * 8);
