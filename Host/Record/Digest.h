// Large byte dumps in the JSON report: a prefix, the length and a SHA-256 of the whole,
// so that a boot with hundreds of megabytes in a lock box still reports in kilobytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace sim {

std::array<uint8_t, 32> Sha256(const void *data, size_t size);
// The same as sha256sum prints it: 64 lowercase hex digits.
std::string Sha256Text(const void *data, size_t size);

// Bytes a dump shows unless every byte is asked for.
inline constexpr size_t kDumpPrefix = 256;

// Sets into["bytes"] (hex: the first kDumpPrefix bytes, or all of them with full),
// into["bytes_shown"] and into["sha256"] of the whole.
void DumpBytes(nlohmann::json &into, const void *data, size_t size, bool full);

}  // namespace sim
