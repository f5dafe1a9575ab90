// A copy of the built image with a few bytes changed, made at test time: a base
// relocation removed (its entry made padding), or code rewritten at a function the
// linker's map names. The copy goes in a directory of its own with the map beside it,
// so that the loader names its functions as it names the original's.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "SimTest.h"

namespace simtest {

class PatchedImage {
 public:
  explicit PatchedImage(const std::string &stem = "DisplayConfigDxe")
      : stem_(stem), efi_(SourcePath("build/efi/" + stem + ".efi")), map_(SourcePath("build/efi/" + stem + ".map")) {
    std::ifstream in(efi_, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (bytes_.size() < 0x200) throw std::runtime_error("build the image first: make efi (" + efi_ + ")");
    pe_ = U32(0x3C);
    imageBase_ = U64(pe_ + 24 + 24);
  }

  // Where the image was linked to load.
  uint64_t ImageBase() const { return imageBase_; }
  // The RVA each base relocation patches, in the order the table lists them.
  std::vector<uint32_t> Relocations() const {
    std::vector<uint32_t> targets;
    ForEachRelocation([&](size_t, uint32_t target) { targets.push_back(target); });
    return targets;
  }
  // The address the image holds at rva, as an RVA (what a relocated pointer names).
  uint32_t PointerAt(uint32_t rva) const { return static_cast<uint32_t>(U64(FileOffset(rva)) - imageBase_); }
  void RemoveRelocation(uint32_t target) {
    bool found = false;
    ForEachRelocation([&](size_t entry, uint32_t t) {
      if (t != target) return;
      bytes_[entry] = 0;
      bytes_[entry + 1] = 0;  // type 0: padding, which the loader skips
      found = true;
    });
    if (!found) throw std::runtime_error("no relocation at " + std::to_string(target));
  }

  // The RVA of a function the map names; throws when it names none.
  uint32_t FunctionRva(const std::string &name) const {
    std::ifstream in(map_);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string section, symbol, address;
      if (!(words >> section >> symbol >> address) || symbol != name) continue;
      return static_cast<uint32_t>(std::stoull(address, nullptr, 16) - imageBase_);
    }
    throw std::runtime_error("the map names no " + name);
  }
  // The offset of the first run of pattern in the function at rva, within its first n bytes.
  uint32_t Find(uint32_t rva, const std::vector<uint8_t> &pattern, uint32_t n = 256) const {
    const size_t at = FileOffset(rva);
    for (size_t i = 0; i + pattern.size() <= n && at + i + pattern.size() <= bytes_.size(); ++i) {
      if (std::memcmp(At(at + i, pattern.size()), pattern.data(), pattern.size()) == 0) return rva + static_cast<uint32_t>(i);
    }
    throw std::runtime_error("pattern not found");
  }
  void Write(uint32_t rva, const std::vector<uint8_t> &code) {
    (void)At(FileOffset(rva), code.size());
    std::memcpy(&bytes_[FileOffset(rva)], code.data(), code.size());
  }

  // Where this process keeps its copies; a test removes it when done.
  static std::filesystem::path Directory() {
    return std::filesystem::temp_directory_path() / ("dxe-patched-" + std::to_string(getpid()));
  }
  // Writes the copy as <Directory>/<name>/<stem>.efi with the map beside it; gives the image's path.
  std::string Save(const std::string &name) const {
    const std::filesystem::path dir = Directory() / name;
    std::filesystem::create_directories(dir);
    const std::filesystem::path image = dir / (stem_ + ".efi");
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
    std::filesystem::copy_file(map_, dir / (stem_ + ".map"), std::filesystem::copy_options::overwrite_existing);
    return image.string();
  }

 private:
  const uint8_t *At(size_t at, size_t n) const {
    if (at > bytes_.size() || n > bytes_.size() - at) throw std::runtime_error("read past the end of the image");
    return &bytes_[at];
  }
  uint32_t U32(size_t at) const {
    uint32_t v;
    std::memcpy(&v, At(at, 4), 4);
    return v;
  }
  uint64_t U64(size_t at) const {
    uint64_t v;
    std::memcpy(&v, At(at, 8), 8);
    return v;
  }
  uint16_t U16(size_t at) const {
    uint16_t v;
    std::memcpy(&v, At(at, 2), 2);
    return v;
  }
  size_t FileOffset(uint32_t rva) const {
    const size_t sections = pe_ + 24 + U16(pe_ + 20);
    for (unsigned i = 0; i < U16(pe_ + 6); ++i) {
      const size_t s = sections + 40 * i;
      const uint32_t va = U32(s + 12), raw = U32(s + 16), at = U32(s + 20);
      if (rva >= va && rva - va < raw) return at + (rva - va);
    }
    throw std::runtime_error("RVA outside the file's sections");
  }
  template <typename F>
  void ForEachRelocation(F visit) const {
    const size_t dir = pe_ + 24 + 112 + 5 * 8;
    const uint32_t rva = U32(dir), size = U32(dir + 4);
    for (uint32_t off = 0; off + 8 <= size;) {
      const size_t block = FileOffset(rva + off);
      const uint32_t page = U32(block), length = U32(block + 4);
      for (uint32_t e = 8; e + 2 <= length; e += 2) {
        const uint16_t entry = U16(block + e);
        if (entry >> 12 != 0) visit(block + e, page + (entry & 0xFFF));
      }
      off += length;
    }
  }

  std::string stem_, efi_, map_;
  std::vector<uint8_t> bytes_;
  size_t pe_ = 0;
  uint64_t imageBase_ = 0;
};

}  // namespace simtest
