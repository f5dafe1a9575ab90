/*
 * Loads a whole image into memory, follows the PE offset near its start to the COFF header and the
 * section table behind it, and adds what it finds to the benchmark context. A file too short to
 * hold that offset is reported as not found, and one without a PE signature gets its total size
 * only.
 */
#include "ImageSize.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench {
namespace {

constexpr size_t kPeOffsetField = 0x3C;
constexpr size_t kCoffHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;
constexpr uint64_t kSizeTarget = 16 * 1024;

// Least significant byte first: 40 01 at width 2 gives 0x140. The caller checks that the bytes
// exist, and width may not pass 4.
uint32_t Le(const std::vector<uint8_t> &b, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return v;
}

}  // namespace

void AddImageSizeContext(const std::string &dir, const std::string &name) {
  const std::string path = dir + "/" + name;
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < kPeOffsetField + 4) {
    benchmark::AddCustomContext(name, "not found at " + path + " (make efi)");
    return;
  }
  benchmark::AddCustomContext(name, std::to_string(b.size()) + " bytes (target <= " + std::to_string(kSizeTarget) + ")");
  const size_t pe = Le(b, kPeOffsetField, 4);
  if (pe + 4 + kCoffHeaderSize > b.size() || std::memcmp(&b[pe], "PE\0\0", 4) != 0) return;
  const size_t sections = Le(b, pe + 6, 2);
  const size_t optionalSize = Le(b, pe + 20, 2);
  size_t at = pe + 4 + kCoffHeaderSize + optionalSize;
  for (size_t i = 0; i < sections && at + kSectionHeaderSize <= b.size(); ++i, at += kSectionHeaderSize) {
    // A name of eight characters has no terminator in the header, so the length is measured on
    // this copy, which has one.
    std::string section(reinterpret_cast<const char *>(&b[at]), 8);
    section.resize(std::strlen(section.c_str()));
    benchmark::AddCustomContext(name + " section " + section, std::to_string(Le(b, at + 8, 4)) +
                                                                 " bytes in memory, " + std::to_string(Le(b, at + 16, 4)) +
                                                                 " in the file");
  }
}

}  // namespace bench
