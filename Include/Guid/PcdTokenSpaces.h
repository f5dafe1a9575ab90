// PCD token spaces the driver reads and writes through EFI_PCD_PROTOCOL.
#pragma once

#include "Uefi/UefiBaseType.h"

// The flash part catalogue: main entries, and the selected-part token.
inline constexpr EFI_GUID gFlashPartCatalogueTokenSpaceGuid = MakeGuid("CBDEF572-719D-426E-8A43-75AE913CFFB2");
