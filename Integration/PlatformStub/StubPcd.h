// The stub's PCD database: a fixed table of dynamic PCDs, each named by token space
// and token number, served through EFI_PCD_PROTOCOL.
#pragma once

#include "Common/PlatformStubInfo.h"
#include "Library/SpiFlashLib.h"
#include "Uefi/Tables.h"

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

// The entry for Token in Space; NULL when the table does not hold it.
StubPcdEntry *FindStubPcd(const EFI_GUID *Space, UINTN Token);

// The flash part catalogue's pointer PCDs, filled in by the catalogue piece.
extern UINT8 mStubFlashMainEntries[STUB_FLASH_PART_COUNT][FLASH_MAIN_ENTRY_SIZE];
extern UINT8 mStubFlashInterfaceEntries[STUB_FLASH_PART_COUNT][FLASH_PARALLEL_INTERFACE_ENTRY_SIZE];
