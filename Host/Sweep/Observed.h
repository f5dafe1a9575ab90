// What the sweep reads off a platform to compare one boot with another: where the flash
// image is, which protocols a handle carries, what the boot script state PCDs hold.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Host/Platform/Platform.h"

namespace sim {

std::optional<uint64_t> FlashBase(const Platform &p);
std::vector<EFI_GUID> ProtocolsOn(const ProtocolDatabase &db, EFI_HANDLE handle);
std::vector<std::pair<uint64_t, uint64_t>> BootScriptPcds(const Platform &p);  // (token, value)

}  // namespace sim
