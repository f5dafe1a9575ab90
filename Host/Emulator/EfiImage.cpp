#include "Host/Emulator/EfiImage.h"

#include <sys/mman.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "Host/Scenario/InputFile.h"
#include "Host/Memory/RawMemory.h"
#include "Host/Report/Status.h"

namespace sim {
namespace {

constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint32_t kScnExecute = 0x20000000, kScnWrite = 0x80000000, kScnUninitialized = 0x80;
// Positions in the data directory table, for use with Headers::Dir.
constexpr unsigned kDirImport = 1, kDirBaseReloc = 5;
constexpr uint16_t kRelAbsolute = 0, kRelHighLow = 3, kRelDir64 = 10;

// Little-endian reads that refuse to run past the file.
struct Bytes {
  // A reference, so the file's vector must outlive this reader.
  const std::vector<uint8_t> &b;
  // Written as a subtraction because off + n could wrap for a large offset from a damaged header.
  // The first test keeps the subtraction from going below zero.
  bool Has(uint64_t off, uint64_t n) const { return off <= b.size() && n <= b.size() - off; }
  uint64_t Read(uint64_t off, unsigned n) const {
    if (!Has(off, n)) throw std::runtime_error("header field at file offset " + Hex(off) + " lies past the end");
    uint64_t v = 0;
    // The lowest byte comes first: 64 86 gives 0x64 | 0x86 << 8 = 0x8664.
    for (unsigned i = 0; i < n; ++i) v |= uint64_t{b[off + i]} << (8 * i);
    return v;
  }
  uint16_t U16(uint64_t off) const { return static_cast<uint16_t>(Read(off, 2)); }
  uint32_t U32(uint64_t off) const { return static_cast<uint32_t>(Read(off, 4)); }
  uint64_t U64(uint64_t off) const { return Read(off, 8); }
};

struct Headers {
  uint64_t optional = 0, sectionTable = 0;
  uint16_t sections = 0;
  uint32_t entry = 0, sectionAlign = 0, fileAlign = 0, imageSize = 0, headerSize = 0, dirCount = 0;
  uint64_t imageBase = 0;
  uint16_t subsystem = 0;
  // A directory entry is an RVA followed by a size, 8 bytes in all, after the 112 fixed bytes. The
  // size of entry 5 is at 112 + 40 + 4 = 156. An index beyond dirCount gives 0, which callers
  // treat as absent.
  uint32_t Dir(const Bytes &f, unsigned i, bool size) const {
    return i < dirCount ? f.U32(optional + 112 + 8 * i + (size ? 4 : 0)) : 0;
  }
};

bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Each field is checked before later code relies on it; a file that is too short throws from
// Bytes::Read. The loader's copies and range tests depend on the limits set here.
Headers ReadHeaders(const Bytes &f) {
  if (f.U16(0) != 0x5A4D) throw std::runtime_error("no MZ header");
  const uint32_t pe = f.U32(0x3C);
  if (f.U32(pe) != 0x00004550) throw std::runtime_error("no PE signature at " + Hex(pe));
  Headers h;
  if (f.U16(pe + 4) != kMachineX64) throw std::runtime_error("machine " + Hex(f.U16(pe + 4)) + " is not x64");
  h.sections = f.U16(pe + 6);
  const uint16_t optionalSize = f.U16(pe + 20);
  // The signature takes 4 bytes and the COFF header 20, so the optional header starts 24 bytes
  // after the signature.
  h.optional = pe + 24;
  h.sectionTable = h.optional + optionalSize;
  if (optionalSize < 112 || f.U16(h.optional) != kMagicPe32Plus) throw std::runtime_error("not a PE32+ image");
  h.entry = f.U32(h.optional + 16);
  h.imageBase = f.U64(h.optional + 24);
  h.sectionAlign = f.U32(h.optional + 32);
  h.fileAlign = f.U32(h.optional + 36);
  h.imageSize = f.U32(h.optional + 56);
  h.headerSize = f.U32(h.optional + 60);
  h.subsystem = f.U16(h.optional + 68);
  h.dirCount = f.U32(h.optional + 108);
  // Widened to 64 bits so that a huge count cannot wrap. The usual 16 directories need 112 + 128 =
  // 240 bytes.
  if (112 + uint64_t{h.dirCount} * 8 > optionalSize) throw std::runtime_error("data directories run past the optional header");
  if (h.subsystem != 11 && h.subsystem != 12) {
    throw std::runtime_error("subsystem " + std::to_string(h.subsystem) + " is not an EFI boot-service or runtime driver");
  }
  if (!PowerOfTwo(h.sectionAlign) || h.sectionAlign < 32 || !PowerOfTwo(h.fileAlign)) {
    throw std::runtime_error("section alignment " + Hex(h.sectionAlign) + " or file alignment " + Hex(h.fileAlign) +
                             " is not a power of two");
  }
  // Images above 64 MiB are refused. The headers must fit both the image and the file, since the
  // loader copies headerSize bytes from one to the other.
  if (h.imageSize == 0 || h.imageSize > (64u << 20) || h.headerSize > h.imageSize || !f.Has(0, h.headerSize)) {
    throw std::runtime_error("image size " + Hex(h.imageSize) + " or header size " + Hex(h.headerSize) + " is wrong");
  }
  if (h.entry == 0 || h.entry >= h.imageSize) throw std::runtime_error("entry point " + Hex(h.entry) + " lies outside the image");
  if (!f.Has(h.sectionTable, uint64_t{h.sections} * 40)) throw std::runtime_error("section table runs past the file");
  return h;
}

// The limit matters for section names: one of exactly 8 characters has no terminator in its field.
std::string CString(const Bytes &f, uint64_t off, size_t max) {
  std::string s;
  while (s.size() < max && f.Has(off, 1) && f.b[off] != 0) s += static_cast<char>(f.b[off++]);
  return s;
}


// The name the source gives: "?SendRequest@?A0x48E97D6F@@YA_K...@Z" is SendRequest, its
// anonymous namespace's hash (which follows the source path) and its types dropped.
std::string PlainMapName(const std::string &name) {
  if (name.size() < 2 || name[0] != '?' || name[1] == '?') return name;
  return name.substr(1, name.find('@') - 1);
}

[[noreturn]] void Fail(const std::string &path, const std::string &what) { throw std::runtime_error(path + ": " + what); }

// A firmware dispatcher resolves no imports: a driver reaches the platform through
// the system table it is handed.
void RefuseImports(const std::string &path, const Bytes &f, const Headers &h) {
  if (h.Dir(f, kDirImport, true) == 0) return;
  std::string names;
  const uint32_t rva = h.Dir(f, kDirImport, false);
  for (uint16_t i = 0; i < h.sections; ++i) {
    const uint64_t s = h.sectionTable + 40ull * i;
    const uint32_t va = f.U32(s + 12), raw = f.U32(s + 20), rawSize = f.U32(s + 16);
    if (rva < va || rva - va >= rawSize) continue;
    for (uint64_t d = raw + (rva - va); f.Has(d, 20) && f.U32(d + 12) != 0; d += 20) {
      const uint32_t nameRva = f.U32(d + 12);
      if (nameRva >= va && nameRva - va < rawSize) names += (names.empty() ? "" : ", ") + CString(f, raw + (nameRva - va), 64);
    }
  }
  Fail(path, "the image imports from " + (names.empty() ? std::string("other modules") : names) +
                 "; a firmware loader resolves no imports");
}

// Each section's bytes at its address in the image placed at base.
std::vector<EfiSection> PlaceSections(const std::string &path, const Bytes &f, const Headers &h, uint8_t *image,
                                      uint64_t base) {
  std::vector<EfiSection> sections;
  for (uint16_t i = 0; i < h.sections; ++i) {
    const uint64_t s = h.sectionTable + 40ull * i;
    EfiSection sec;
    sec.name = CString(f, s, 8);
    const uint32_t virtualSize = f.U32(s + 8), va = f.U32(s + 12), rawSize = f.U32(s + 16), raw = f.U32(s + 20);
    const uint32_t flags = f.U32(s + 36);
    if (va % h.sectionAlign != 0) Fail(path, "section " + sec.name + " at " + Hex(va) + " is not at the section alignment");
    const uint32_t span = std::max(virtualSize, rawSize);
    if (va < h.headerSize || va > h.imageSize || span > h.imageSize - va) Fail(path, "section " + sec.name + " lies outside the image");
    const uint32_t copy = (flags & kScnUninitialized) ? 0 : std::min(rawSize, virtualSize == 0 ? rawSize : virtualSize);
    if (copy != 0 && !f.Has(raw, copy)) Fail(path, "section " + sec.name + " runs past the end of the file");
    if (copy != 0) std::memcpy(image + va, f.b.data() + raw, copy);
    sec.address = base + va;
    sec.size = (uint64_t{span} + h.sectionAlign - 1) & ~uint64_t{h.sectionAlign - 1};
    sec.execute = (flags & kScnExecute) != 0;
    sec.write = (flags & kScnWrite) != 0;
    if (sec.execute && sec.write) Fail(path, "section " + sec.name + " is both writable and executable");
    sections.push_back(sec);
  }
  return sections;
}

// Base relocations: the image must carry one for every absolute address it holds.
void Relocate(const std::string &path, const Bytes &f, const Headers &h, uint8_t *image, uint64_t delta) {
  const uint32_t relRva = h.Dir(f, kDirBaseReloc, false), relSize = h.Dir(f, kDirBaseReloc, true);
  if (relSize != 0 && (relRva > h.imageSize || relSize > h.imageSize - relRva)) Fail(path, "base relocations lie outside the image");
  auto load = [&](uint64_t rva, unsigned n) {
    uint32_t v = 0;
    std::memcpy(&v, image + rva, n);
    return v;
  };
  for (uint32_t off = 0; off + 8 <= relSize;) {
    const uint32_t page = load(relRva + off, 4), block = load(relRva + off + 4, 4);
    if (block < 8 || block > relSize - off) Fail(path, "base relocation block at " + Hex(relRva + off) + " has size " + Hex(block));
    for (uint32_t e = 8; e + 2 <= block; e += 2) {
      const auto entry = static_cast<uint16_t>(load(relRva + off + e, 2));
      const uint16_t type = entry >> 12;
      const uint64_t target = uint64_t{page} + (entry & 0xFFF);
      if (type == kRelAbsolute) continue;
      const unsigned width = type == kRelDir64 ? 8 : 4;
      if (type != kRelDir64 && type != kRelHighLow) Fail(path, "base relocation type " + std::to_string(type) + " is not supported");
      if (target + width > h.imageSize) Fail(path, "base relocation at " + Hex(target) + " lies outside the image");
      if (width == 8) {
        uint64_t v;
        std::memcpy(&v, image + target, 8);
        v += delta;
        std::memcpy(image + target, &v, 8);
      } else {
        uint32_t v;
        std::memcpy(&v, image + target, 4);
        v += static_cast<uint32_t>(delta);
        std::memcpy(image + target, &v, 4);
      }
    }
    off += block;
  }
}

}  // namespace

// An empty string means that the headers are acceptable. Sections, imports and relocations are
// checked in the constructor, so loading can still fail.
std::string CheckEfiImage(const std::vector<uint8_t> &file) {
  try {
    (void)ReadHeaders(Bytes{file});
  } catch (const std::exception &e) {
    return e.what();
  }
  return {};
}

std::map<std::string, std::string> &GivenMaps() {
  static std::map<std::string, std::string> maps;
  return maps;
}

void EfiImage::UseMap(const std::string &path, const std::string &mapPath) { GivenMaps()[path] = mapPath; }

EfiImage &EfiImage::Get(const std::string &path) {
  static std::map<std::string, std::unique_ptr<EfiImage>> images;
  auto &slot = images[path];
  if (!slot) {
    const std::vector<uint8_t> bytes = ReadInputFile(path, "driver image", kDriverImageLimit);
    // A map given names the functions; else the one beside the image, if it has one.
    std::vector<uint8_t> map;
    if (auto given = GivenMaps().find(path); given != GivenMaps().end()) {
      map = ReadInputFile(given->second, "driver map", kDriverImageLimit);
    } else {
      const std::string beside = path.substr(0, path.rfind('.')) + ".map";
      if (std::error_code e; std::filesystem::exists(beside, e)) map = ReadInputFile(beside, "driver map", kDriverImageLimit);
    }
    slot = std::make_unique<EfiImage>(path, bytes, std::string(map.begin(), map.end()));
  }
  return *slot;
}

EfiImage::EfiImage(const std::string &path, const std::vector<uint8_t> &file, const std::string &mapText) {
  path_ = path;
  RecordFile(file);
  const Bytes f{file};
  Headers h;
  try {
    h = ReadHeaders(f);
  } catch (const std::exception &e) {
    Fail(path, e.what());
  }
  preferredBase_ = h.imageBase;
  entryRva_ = h.entry;
  RefuseImports(path, f, h);

  // The platform's choice of address: low memory, never the preferred base.
  void *at = mmap(nullptr, h.imageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (at == MAP_FAILED) Fail(path, "no memory for the image");
  if (reinterpret_cast<uint64_t>(at) == h.imageBase) Fail(path, "loaded at the preferred base by chance");
  base_ = reinterpret_cast<uint64_t>(at);
  size_ = (h.imageSize + 0xFFFull) & ~0xFFFull;
  auto *image = static_cast<uint8_t *>(at);
  std::memcpy(image, file.data(), h.headerSize);
  sections_ = PlaceSections(path, f, h, image, base_);
  Relocate(path, f, h, image, base_ - h.imageBase);

  for (const EfiSection &sec : sections_) {
    if (!sec.write) continue;
    writable_.emplace_back(sec.address, sec.size);
    pristine_.emplace_back(image + (sec.address - base_), image + (sec.address - base_) + sec.size);
  }
  entry_ = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(EntryAddress());
  ReadMap(mapText, h.imageBase, h.imageSize);
}

// Map lines: " 0002:00000080       mTscFrequency              0000000180005080     obj"
void EfiImage::ReadMap(const std::string &mapText, uint64_t imageBase, uint32_t imageSize) {
  std::istringstream lines(mapText);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string where, name, value;
    if (!(words >> where >> name >> value) || where.size() != 13 || where[4] != ':' || value.size() != 16) continue;
    uint64_t v = 0;
    try {
      v = std::stoull(value, nullptr, 16);
    } catch (...) {
      continue;
    }
    if (v < imageBase || v - imageBase >= imageSize) continue;
    const auto rva = static_cast<uint32_t>(v - imageBase);
    const std::string plain = PlainMapName(name);
    symbols_.emplace(name, rva);
    symbols_.emplace(plain, rva);
    byRva_.emplace(rva, plain);
  }
}

std::string EfiImage::Offset(uint64_t address) const {
  return path_.substr(path_.rfind('/') + 1) + "+" + Hex(address - base_);
}

EfiImage::~EfiImage() { munmap(reinterpret_cast<void *>(base_), size_); }

// Restores the writable sections alone; the parameter is ignored. Both vectors were filled
// together, so index i names the same section in each.
void EfiImage::Reset(const ARCH_HOST_OPS *) {
  for (size_t i = 0; i < writable_.size(); ++i) {
    RawCopy(reinterpret_cast<void *>(writable_[i].first), pristine_[i].data(), pristine_[i].size());
  }
}

void *EfiImage::Symbol(const char *name) const {
  auto it = symbols_.find(name);
  return it == symbols_.end() ? nullptr : reinterpret_cast<void *>(base_ + it->second);
}

std::string EfiImage::NameOf(uint64_t address) const {
  if (!Contains(address)) return Hex(address);
  const auto rva = static_cast<uint32_t>(address - base_);
  auto it = byRva_.upper_bound(rva);
  if (it == byRva_.begin()) return Offset(address);
  --it;
  return rva == it->first ? it->second : it->second + "+" + Hex(rva - it->first);
}

// The same search as NameOf, but an empty string signals that no symbol was found.
std::string EfiImage::NameAt(uint64_t address) const {
  if (!Contains(address)) return {};
  const auto rva = static_cast<uint32_t>(address - base_);
  auto it = byRva_.upper_bound(rva);
  if (it == byRva_.begin()) return {};
  --it;
  return rva == it->first ? it->second : it->second + "+" + Hex(rva - it->first);
}

// Needs an exact match, so an address inside a function gives an empty string rather than a name
// with an offset.
std::string EfiImage::FunctionAt(uint64_t address) const {
  if (!Contains(address)) return {};
  auto it = byRva_.find(static_cast<uint32_t>(address - base_));
  return it == byRva_.end() ? std::string() : it->second;
}

}  // namespace sim
