// ACPI display output IDs as the report names them.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// "internal panel 0", "external digital 2", "CRT 0", "none" for 0.
std::string DisplayIdName(uint32_t id);

}  // namespace sim
