// What the shipped image may reach besides its own sections and its stack: what the
// platform handed out. This is the one place that knows; the emulator maps a page only
// when an access falls in one of these ranges, and any other access faults.
//
// Nearly everything lies in the platform's arena, each object on pages of its own that
// end at a guard page, so a mapped page holds no neighbour, and a freed object's pages
// leave the image's view. PCD values and the pointer arguments the platform passes in
// are host objects still: around those the image reaches whole pages.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace sim {

class Platform;

struct Reach {
  // Pointer arguments of the calls from the platform into the image in progress: what
  // they point at (address, bytes) is the image's to use until the call returns.
  std::vector<std::pair<uint64_t, uint64_t>> arguments;

  // The handed-out range holding [address, address + size), if one does.
  std::optional<std::pair<uint64_t, uint64_t>> Find(const Platform &p, uint64_t address, uint64_t size) const;
};

}  // namespace sim
