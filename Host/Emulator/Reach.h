// What the shipped image may reach besides its own sections and its stack: what the
// platform handed out. This is the one place that knows; the emulator maps a page only
// when an access falls in one of these ranges, and any other access faults.
//
// Nearly everything lies in the platform's arena, each object on pages of its own that
// end at a guard page, so a mapped page holds no neighbour, and a freed object's pages
// leave the image's view; so do the objects the pointer arguments of a call name, which
// the image may use until the call returns. PCD values are host objects still: around
// those the image reaches whole pages.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace sim {

class Platform;

// The handed-out range holding [address, address + size), if one does.
std::optional<std::pair<uint64_t, uint64_t>> FindReachable(const Platform &p, uint64_t address, uint64_t size);

}  // namespace sim
