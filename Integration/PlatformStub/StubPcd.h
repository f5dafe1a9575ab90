// The stub's PCD database: a fixed table of dynamic PCDs, each named by token space
// and token number, served through EFI_PCD_PROTOCOL.
#pragma once

#include "Uefi/UefiSpec.h"

enum class StubPcdKind : UINT8 { U8, U16, U32, U64, Bool, Ptr };

struct StubPcdEntry {
  const EFI_GUID *TokenSpace;
  UINTN Token;
  StubPcdKind Kind;
  UINT64 Value;   // scalar kinds
  VOID *Buffer;   // Ptr: the bytes, read and written in place
  UINTN Size;     // Ptr: current size; MaxSize bounds SetPtr
  UINTN MaxSize;
};

// This platform's PCDs, in GetNextToken order within each token space.
extern StubPcdEntry mStubPcds[];
extern const UINTN mStubPcdCount;
