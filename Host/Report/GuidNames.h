#pragma once

#include <string>

#include "Uefi/Types.h"

namespace sim {

// The GUID's name (gEfiPcdProtocolGuid) when the driver declares it, else its text.
std::string GuidName(const EFI_GUID &guid);

}  // namespace sim
