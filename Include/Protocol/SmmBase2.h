// EFI_SMM_BASE2_PROTOCOL, written from the PI specification (volume 4).
#pragma once

#include "Uefi/Tables.h"

// Declares the protocol that tells a caller whether it runs inside SMM and where the SMM system
// table is.
inline constexpr EFI_GUID gEfiSmmBase2ProtocolGuid = MakeGuid("F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191");

struct EFI_SMM_SYSTEM_TABLE2;
struct EFI_SMM_BASE2_PROTOCOL;

struct EFI_SMM_BASE2_PROTOCOL {
  EFI_STATUS(EFIAPI *InSmm)(const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
  EFI_STATUS(EFIAPI *GetSmstLocation)(const EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst);
};
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16);
