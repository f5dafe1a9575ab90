// PCD token spaces the driver reads and writes through EFI_PCD_PROTOCOL.
#pragma once

#include "Uefi/Types.h"

// The flash part catalogue: main entries, and the selected-part token.
inline constexpr EFI_GUID gFlashPartCatalogueTokenSpaceGuid = MakeGuid("CBDEF572-719D-426E-8A43-75AE913CFFB2");
// Per-part data of the catalogue, under the main entry's token number.
inline constexpr EFI_GUID gFlashPartInterfaceTokenSpaceGuid = MakeGuid("EC17A54E-FEC1-431B-AD9C-B4F0BC6E2E56");
inline constexpr EFI_GUID gFlashPartInfo1TokenSpaceGuid = MakeGuid("2F779836-610C-4615-A462-54E73EF16192");
inline constexpr EFI_GUID gFlashPartInfo2TokenSpaceGuid = MakeGuid("E9A68F2A-13F1-4505-B6A1-E182188AC49A");

// The boot script state record addresses shared by every module that writes the script.
inline constexpr EFI_GUID gBootScriptPcdTokenSpaceGuid = MakeGuid("A1AFF049-FDEB-442A-B320-13AB4CB72BBC");
