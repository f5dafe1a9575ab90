// PCD token spaces the driver reads and writes through EFI_PCD_PROTOCOL.
#pragma once

#include "Uefi/UefiBaseType.h"

// The flash part catalogue: main entries, and the selected-part token.
inline constexpr EFI_GUID gFlashPartCatalogueTokenSpaceGuid = MakeGuid("CBDEF572-719D-426E-8A43-75AE913CFFB2");

// The boot script state record addresses shared by every module that writes the script.
inline constexpr EFI_GUID gBootScriptPcdTokenSpaceGuid = MakeGuid("A1AFF049-FDEB-442A-B320-13AB4CB72BBC");
