// The debug mask protocol installed on the image handle.
#pragma once

#include "Uefi/Tables.h"

inline constexpr EFI_GUID gDebugMaskProtocolGuid = MakeGuid("4C8A2451-C207-405B-9694-99EA13251341");
// Vendor GUID of the EFIDebug variable, and the name of its fallback GUID HOB.
inline constexpr EFI_GUID gEfiDebugVariableGuid = MakeGuid("59D1C24F-50F1-401A-B101-F33E0DAED443");

struct DEBUG_MASK_PROTOCOL;

struct DEBUG_MASK_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *GetDebugMask)(DEBUG_MASK_PROTOCOL *This, UINTN *CurrentDebugMask);
  EFI_STATUS(EFIAPI *SetDebugMask)(DEBUG_MASK_PROTOCOL *This, UINTN NewDebugMask);
};
static_assert(sizeof(DEBUG_MASK_PROTOCOL) == 24);

#define DEBUG_MASK_PROTOCOL_REVISION 0x10000
