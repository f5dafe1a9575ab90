/*
 * Declares the constant PCD protocol table whose functions work on the platform's PCD database.
 */
#pragma once

#include "Protocol/Pcd.h"

namespace sim {
extern const EFI_PCD_PROTOCOL kPcdProtocol;
}
