// The debug print protocol of another firmware component; only its first entry is used.
#pragma once

#include "Uefi/Tables.h"

inline constexpr EFI_GUID gDebugPrintProtocolGuid = MakeGuid("669ED5B1-49A3-4C59-9D2D-0432AD6CDB61");

typedef VOID(EFIAPI *DEBUG_PRINT_FUNCTION)(UINTN ErrorLevel, const CHAR8 *Format, VA_LIST Marker);

struct DEBUG_PRINT_PROTOCOL {
  DEBUG_PRINT_FUNCTION Print;
};
