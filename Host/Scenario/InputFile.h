// The one reader of a file the user names (a scenario, an image, an SFDP dump, a file a
// scenario names). Only a regular file no bigger than what it stands for is read: a
// FIFO, a device or a sparse giant is refused before a byte is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The most a kind of input can hold, and what says so in the refusal.
struct InputLimit {
  uint64_t bytes;
  const char *reason;
};

// A scenario is text a person writes: a board is a few KiB.
inline constexpr InputLimit kScenarioFileLimit{16u << 20, "a scenario file is at most 16 MiB"};
// SFDP addresses are 24 bits.
inline constexpr InputLimit kSfdpLimit{16u << 20, "an SFDP space is at most 16 MiB"};
// The largest flash a scenario describes ([flash] size).
inline constexpr uint64_t kMaxFlashSize = 0x10000000;
inline constexpr InputLimit kFlashImageLimit{kMaxFlashSize, "a flash image is at most the 256 MiB a [flash] holds"};
inline constexpr InputLimit kVolumeFileLimit{kMaxFlashSize, "a volume is at most the 256 MiB a [flash] holds"};
inline constexpr InputLimit kDriverImageLimit{16u << 20, "a driver image is at most 16 MiB"};

// The bytes of the file at path; throws ScenarioError with what (the key or argument
// that named the file), the path and the reason in front.
std::vector<uint8_t> ReadInputFile(const std::string &path, const std::string &what, InputLimit limit);

}  // namespace sim
