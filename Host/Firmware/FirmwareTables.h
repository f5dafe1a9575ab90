// The firmware's tables as the platform hands them to the driver: each set-up fills
// its table with the services of its firmware area.
#pragma once

#include "Uefi/Tables.h"

namespace sim {

class Platform;

void InitBootServices(EFI_BOOT_SERVICES &bs);
void InitRuntimeServices(EFI_RUNTIME_SERVICES &rt);
// SMRAM as the platform publishes it, the SMM base protocol and the SMM system table.
void InitSmm(Platform &p);

}  // namespace sim
