// EFI_PCD_PROTOCOL over the stub's PCD table. A token the table does not hold reads as
// 0 (GetPtr: NULL, GetSize: 0) and cannot be written (EFI_NOT_FOUND); a write of the
// wrong width is refused with EFI_INVALID_PARAMETER. Set callbacks are not offered.
#include "StubPcd.h"

#include "Library/Memory.h"
#include "PlatformStub.h"
#include "Protocol/Pcd.h"

// The getters, the setters and GetSize find their entry through this linear search, where the
// first entry matching both token number and space GUID wins. Scalars of every width share the
// entry's Value field, while pointer PCDs live in the entry's own buffer. The two walk functions
// scan the table directly, because they depend on its order. InstallStubPcd publishes the whole
// set as one protocol and needs mStubBootServices to be set by then.
StubPcdEntry *FindStubPcd(const EFI_GUID *Space, UINTN Token) {
  if (Space == nullptr) return nullptr;
  for (UINTN i = 0; i < mStubPcdCount; ++i) {
    if (mStubPcds[i].Token == Token && CompareGuid(mStubPcds[i].TokenSpace, Space)) return &mStubPcds[i];
  }
  return nullptr;
}

namespace {

StubPcdEntry *Find(const EFI_GUID *Space, UINTN Token) { return FindStubPcd(Space, Token); }

// The width is not checked on reads: any scalar kind is returned in full and the typed getter
// truncates it. A U32 entry holding 0x12345 reads as 0x2345 through Get16.
UINT64 GetScalar(const EFI_GUID *Space, UINTN Token) {
  const StubPcdEntry *e = Find(Space, Token);
  return (e == nullptr || e->Kind == StubPcdKind::Ptr) ? 0 : e->Value;
}

EFI_STATUS SetScalar(const EFI_GUID *Space, UINTN Token, StubPcdKind Kind, UINT64 Value) {
  StubPcdEntry *e = Find(Space, Token);
  if (e == nullptr) return EFI_NOT_FOUND;
  // The kind must match exactly, not just the byte width: Set8 on a Bool entry is refused although
  // both are one byte.
  if (e->Kind != Kind) return EFI_INVALID_PARAMETER;
  e->Value = Value;
  return EFI_SUCCESS;
}

VOID EFIAPI SetSku(UINTN) {}
UINT8 EFIAPI Get8(const EFI_GUID *g, UINTN t) { return static_cast<UINT8>(GetScalar(g, t)); }
UINT16 EFIAPI Get16(const EFI_GUID *g, UINTN t) { return static_cast<UINT16>(GetScalar(g, t)); }
UINT32 EFIAPI Get32(const EFI_GUID *g, UINTN t) { return static_cast<UINT32>(GetScalar(g, t)); }
UINT64 EFIAPI Get64(const EFI_GUID *g, UINTN t) { return GetScalar(g, t); }
BOOLEAN EFIAPI GetBool(const EFI_GUID *g, UINTN t) { return GetScalar(g, t) != 0 ? TRUE : FALSE; }

VOID *EFIAPI GetPtr(const EFI_GUID *g, UINTN t) {
  const StubPcdEntry *e = Find(g, t);
  // Hands out the table's live buffer, not a copy, so a caller writing through it changes the PCD.
  return (e == nullptr || e->Kind != StubPcdKind::Ptr) ? nullptr : e->Buffer;
}

UINTN EFIAPI GetSize(const EFI_GUID *g, UINTN t) {
  const StubPcdEntry *e = Find(g, t);
  if (e == nullptr) return 0;
  switch (e->Kind) {
    case StubPcdKind::U8:
    case StubPcdKind::Bool:
      return 1;
    case StubPcdKind::U16:
      return 2;
    case StubPcdKind::U32:
      return 4;
    case StubPcdKind::U64:
      return 8;
    case StubPcdKind::Ptr:
      // The current size, not the capacity: after SetPtr stores 10 bytes in a 16-byte buffer this
      // gives 10.
      return e->Size;
  }
  return 0;
}

EFI_STATUS EFIAPI Set8(const EFI_GUID *g, UINTN t, UINT8 v) { return SetScalar(g, t, StubPcdKind::U8, v); }
EFI_STATUS EFIAPI Set16(const EFI_GUID *g, UINTN t, UINT16 v) { return SetScalar(g, t, StubPcdKind::U16, v); }
EFI_STATUS EFIAPI Set32(const EFI_GUID *g, UINTN t, UINT32 v) { return SetScalar(g, t, StubPcdKind::U32, v); }
EFI_STATUS EFIAPI Set64(const EFI_GUID *g, UINTN t, UINT64 v) { return SetScalar(g, t, StubPcdKind::U64, v); }
EFI_STATUS EFIAPI SetBool(const EFI_GUID *g, UINTN t, BOOLEAN v) {
  return SetScalar(g, t, StubPcdKind::Bool, v != 0 ? 1 : 0);
}

EFI_STATUS EFIAPI SetPtr(const EFI_GUID *g, UINTN t, UINTN *SizeOfValue, VOID *Buffer) {
  StubPcdEntry *e = Find(g, t);
  if (e == nullptr) return EFI_NOT_FOUND;
  if (e->Kind != StubPcdKind::Ptr || SizeOfValue == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // With MaxSize 16 and a request of 20, the caller gets 16 back and the entry stays as it was.
  if (*SizeOfValue > e->MaxSize) {
    *SizeOfValue = e->MaxSize;
    return EFI_INVALID_PARAMETER;
  }
  CopyMem(e->Buffer, Buffer, *SizeOfValue);
  // Only Size shrinks with a shorter value. The limit stays MaxSize, so a later write may grow
  // again.
  e->Size = *SizeOfValue;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CallbackOnSet(const EFI_GUID *, UINTN, EFI_PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI CancelCallback(const EFI_GUID *, UINTN, EFI_PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }

// 0 gives the space's first token; the last token gives 0 and EFI_NOT_FOUND, as does a
// token the space does not hold.
EFI_STATUS EFIAPI GetNextToken(const EFI_GUID *g, UINTN *TokenNumber) {
  if (TokenNumber == nullptr) return EFI_INVALID_PARAMETER;
  BOOLEAN take = (*TokenNumber == 0) ? TRUE : FALSE;
  for (UINTN i = 0; i < mStubPcdCount; ++i) {
    if (g == nullptr || !CompareGuid(mStubPcds[i].TokenSpace, g)) continue;
    // Tested before the comparison below, so a match selects the following entry. With tokens 5,
    // 6, 7 and input 5, the first pass sets take and the second returns 6.
    if (take) {
      *TokenNumber = mStubPcds[i].Token;
      return EFI_SUCCESS;
    }
    if (mStubPcds[i].Token == *TokenNumber) take = TRUE;
  }
  *TokenNumber = 0;
  return EFI_NOT_FOUND;
}

// Token spaces in the order of their first token in the table; NULL starts the walk
// and comes back after the last one.
EFI_STATUS EFIAPI GetNextTokenSpace(const EFI_GUID **Guid) {
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  BOOLEAN take = (*Guid == nullptr) ? TRUE : FALSE;
  for (UINTN i = 0; i < mStubPcdCount; ++i) {
    const EFI_GUID *space = mStubPcds[i].TokenSpace;
    BOOLEAN seen = FALSE;
    // A space counts only at its first row. For rows of spaces A, A, B the second row is skipped,
    // so A is followed by B.
    for (UINTN j = 0; j < i; ++j) {
      if (CompareGuid(mStubPcds[j].TokenSpace, space)) seen = TRUE;
    }
    if (seen) continue;
    if (take) {
      *Guid = space;
      return EFI_SUCCESS;
    }
    // *Guid cannot be null here: a null start sets take beforehand and returns at the first row.
    if (CompareGuid(space, *Guid)) take = TRUE;
  }
  *Guid = nullptr;
  // take tells the two endings apart: set, the walk passed the last space; clear, the given space
  // is not in the table.
  return take ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Filled by position, so the order must follow the protocol's members. CallbackOnSet and
// CancelCallback share a signature, and the compiler would accept them swapped.
EFI_PCD_PROTOCOL mPcd = {SetSku, Get8,    Get16,   Get32,         Get64,          GetPtr,       GetBool,
                         GetSize, Set8,   Set16,   Set32,         Set64,          SetPtr,       SetBool,
                         CallbackOnSet,   CancelCallback, GetNextToken, GetNextTokenSpace};

}  // namespace

EFI_STATUS InstallStubPcd(PLATFORM_STUB_INFO_PROTOCOL *) {
  // A null handle asks the boot services to create a new one for the protocol.
  EFI_HANDLE handle = nullptr;
  return mStubBootServices->InstallProtocolInterface(&handle, &gEfiPcdProtocolGuid, EFI_NATIVE_INTERFACE, &mPcd);
}
