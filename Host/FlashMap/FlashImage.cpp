#include "Host/FlashMap/FlashImage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <filesystem>

#include "Guid/FlashMap.h"
#include "Host/Platform/Areas.h"
#include "Host/Memory/HostMappings.h"
#include "Host/Platform/Platform.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Scenario/ScenarioReader.h"
#include "Host/Report/Status.h"
#include "Host/FlashMap/Scenario.h"

namespace sim {
namespace {

constexpr size_t kHeaderSize = sizeof(FLASH_DEVICE_MAP_HEADER);
constexpr size_t kEntryFields = sizeof(FLASH_DEVICE_MAP_ENTRY);
constexpr size_t kReservedOffset = offsetof(FLASH_DEVICE_MAP_HEADER, Reserved);
constexpr size_t kBaseOffset = offsetof(FLASH_DEVICE_MAP_HEADER, FlashBaseAddress);
constexpr size_t kVersionOffsets[] = {14, 39, 65};
constexpr uint64_t kFourGiB = 0x100000000ULL;
// EFI_FIRMWARE_FILE_SYSTEM2_GUID, the file system of a PI firmware volume.
constexpr EFI_GUID kFfs2Guid = MakeGuid("8C8CE578-8A3D-4F1C-9935-896185C32DD3");

// Uses memcpy because the offset need not be aligned for T. There is no bounds check, so callers
// have to prove the range with Need first.
template <typename T>
void Put(std::vector<uint8_t> &img, uint64_t at, T v) {
  std::memcpy(img.data() + at, &v, sizeof v);
}

uint8_t HeaderSum(const uint8_t *h) {
  uint8_t sum = 0;
  for (size_t i = 0; i < kHeaderSize; ++i) sum = static_cast<uint8_t>(sum + h[i]);
  return sum;
}

void Need(bool ok, const std::string &what) {
  if (!ok) throw ScenarioError(what);
}

// A PI firmware volume header: zero vector, FFS2 file system, length, "_FVH",
// attributes, header length, 16-bit checksum, revision 2, one block-map entry.
void WriteVolumeHeader(std::vector<uint8_t> &img, const FlashRegionSpec &r, size_t index) {
  const uint16_t length = *r.volumeHeaderLength;
  const std::string where = "flash.region[" + std::to_string(index) + "].volume_header_length";
  // 0x48 is the 0x38 bytes of fixed fields, one block-map entry of 8 and the all-zero entry that
  // ends the block map. The length has to be even because the checksum is taken over 16-bit words.
  Need(length >= 0x48 && length % 2 == 0, where + ": a volume header with its block map needs at least 0x48 even bytes");
  Need(r.size >= length, where + ": the region is smaller than its volume header");
  const uint64_t at = r.offset;
  // Wipes any region bytes given for this span. The zero vector and the closing block-map entry
  // are not written below, so they rely on this, as does the checksum field while the sum is
  // taken.
  std::fill(img.begin() + static_cast<long>(at), img.begin() + static_cast<long>(at + length), 0);
  Put(img, at + 0x10, kFfs2Guid);
  Put<uint64_t>(img, at + 0x20, r.size);
  std::memcpy(img.data() + at + 0x28, "_FVH", 4);
  Put<uint32_t>(img, at + 0x2C, 0x0004FEFF);
  Put<uint16_t>(img, at + 0x30, length);
  img[at + 0x37] = 2;
  Put<uint32_t>(img, at + 0x38, static_cast<uint32_t>(r.size / 0x1000));
  Put<uint32_t>(img, at + 0x3C, 0x1000);
  uint16_t sum = 0;
  for (uint64_t i = 0; i < length; i += 2) sum = static_cast<uint16_t>(sum + (img[at + i] | (img[at + i + 1] << 8)));
  // The sum was taken with this field still zero, so its complement brings the header's total to 0
  // modulo 0x10000: a sum of 0x1234 is stored as 0xEDCC.
  Put<uint16_t>(img, at + 0x32, static_cast<uint16_t>(0x10000 - sum));
}

void WriteRegions(std::vector<uint8_t> &img, const FlashSpec &spec) {
  for (size_t i = 0; i < spec.regions.size(); ++i) {
    const FlashRegionSpec &r = spec.regions[i];
    const std::string where = "flash.region[" + std::to_string(i) + "]";
    // Offset and size are what the map says, hostile ones included; only what is
    // written into the region must lie in the flash.
    const bool written = !r.bytes.empty() || r.volumeHeaderLength || !r.versions.empty();
    Need(!written || (r.offset <= img.size() && r.size <= img.size() - r.offset),
         where + ": offset + size lies outside the flash, and the region has contents to write");
    Need(r.bytes.size() <= r.size, where + ".bytes: more bytes than the region holds");
    // A region with nothing to write may lie anywhere: its offset is never an index.
    if (!r.bytes.empty()) std::copy(r.bytes.begin(), r.bytes.end(), img.begin() + static_cast<long>(r.offset));
    if (r.volumeHeaderLength) WriteVolumeHeader(img, r, i);
    for (size_t v = 0; v < r.versions.size(); ++v) {
      const std::string &text = r.versions[v];
      Need(kVersionOffsets[v] + text.size() + 1 <= r.size, where + ".versions: a version string runs past the region");
      std::copy(text.begin(), text.end(), img.begin() + static_cast<long>(r.offset + kVersionOffsets[v]));
      img[r.offset + kVersionOffsets[v] + text.size()] = 0;
    }
  }
}

void WriteMap(std::vector<uint8_t> &img, const FlashSpec &spec, uint64_t base) {
  const FlashMapLayout &m = spec.map;
  const uint32_t entrySize = m.entrySize.value_or(static_cast<uint32_t>(kEntryFields));
  const uint32_t entriesOffset = m.entriesOffset.value_or(static_cast<uint32_t>(kHeaderSize));
  const uint64_t stride = std::max<uint64_t>(entrySize, kEntryFields);
  // The bytes written: the header and each entry's fields. A MapSize given may claim
  // more, past the flash's end, as a hostile header does.
  const uint64_t written =
      spec.regions.empty() ? kHeaderSize : entriesOffset + (spec.regions.size() - 1) * stride + kEntryFields;
  const uint32_t mapSize = m.mapSize.value_or(static_cast<uint32_t>(entriesOffset + spec.regions.size() * entrySize));
  Need(m.offset + std::max<uint64_t>(written, kHeaderSize) <= img.size(),
       "flash.map.offset: the map does not fit in the flash");
  const uint64_t mapEnd = m.offset + std::max<uint64_t>(written, kHeaderSize);
  // A region's contents and the map may not share bytes: one would overwrite the other.
  for (size_t i = 0; i < spec.regions.size(); ++i) {
    const FlashRegionSpec &r = spec.regions[i];
    const auto overlaps = [&](uint64_t from, uint64_t length) { return from < mapEnd && m.offset < from + length; };
    const std::string where = "flash.region[" + std::to_string(i) + "]";
    Need(!overlaps(r.offset, r.bytes.size()) && !overlaps(r.offset, r.volumeHeaderLength.value_or(0)),
         where + ": its contents would overwrite the map at " + Hex(m.offset) + ".." + Hex(mapEnd));
    for (size_t v = 0; v < r.versions.size(); ++v) {
      Need(!overlaps(r.offset + kVersionOffsets[v], r.versions[v].size() + 1),
           where + ".versions: a version string would overwrite the map at " + Hex(m.offset) + ".." + Hex(mapEnd));
    }
  }
  std::fill(img.begin() + static_cast<long>(m.offset), img.begin() + static_cast<long>(mapEnd), 0);
  const uint64_t h = m.offset;
  for (size_t i = 0; i < 4; ++i) img[h + i] = i < m.signature.size() ? static_cast<uint8_t>(m.signature[i]) : 0;
  Put<uint32_t>(img, h + 4, mapSize);
  Put<uint32_t>(img, h + 8, entriesOffset);
  Put<uint32_t>(img, h + 12, entrySize);
  Put<uint64_t>(img, h + kBaseOffset, m.flashBase.value_or(base));
  // The checksum is made in a reserved byte, which the map leaves uninterpreted.
  img[h + kReservedOffset] = static_cast<uint8_t>(0x100 - HeaderSum(img.data() + h) + (m.badChecksum ? 1 : 0));
  for (size_t i = 0; i < spec.regions.size(); ++i) {
    const FlashRegionSpec &r = spec.regions[i];
    const uint64_t e = h + entriesOffset + i * stride;
    Put(img, e, r.type);
    std::copy(r.id.begin(), r.id.end(), img.begin() + static_cast<long>(e + 16));
    Put<uint64_t>(img, e + 32, r.offset);
    Put<uint64_t>(img, e + 40, r.size);
    Put<uint32_t>(img, e + 48, r.attributes);
  }
}

}  // namespace

// Places the flash so that it ends at 4 GiB: 16 MiB gives 0xFF000000. A size of 0 gives 4 GiB
// itself, and one above 4 GiB gives 0.
uint64_t DefaultFlashBase(uint64_t size) { return size <= kFourGiB ? kFourGiB - size : 0; }

uint64_t FindMapHeader(const std::vector<uint8_t> &image) {
  uint64_t first = SIZE_MAX;
  // Tries only multiples of 4 where a whole header still fits, so HeaderSum stays inside the
  // image. An image shorter than a header gives SIZE_MAX.
  for (uint64_t at = 0; at + kHeaderSize <= image.size(); at += 4) {
    if (std::memcmp(image.data() + at, kFlashMapSignature, 4) != 0) continue;
    if (HeaderSum(image.data() + at) == 0) return at;
    if (first == SIZE_MAX) first = at;
  }
  return first;
}

std::vector<uint8_t> BuildFlashBytes(const FlashSpec &spec, const std::string &scenarioSource, uint64_t base,
                                     uint64_t &mapOffset) {
  std::vector<uint8_t> img;
  mapOffset = SIZE_MAX;
  if (!spec.imageFile.empty()) {
    const std::string path = NextToScenario(scenarioSource, spec.imageFile);
    img = ReadInputFile(path, "flash.image", kFlashImageLimit);
    Need(!img.empty(), "flash.image: " + path + " is empty");
    mapOffset = spec.mapOffset ? *spec.mapOffset : FindMapHeader(img);
    Need(mapOffset == SIZE_MAX || mapOffset + kHeaderSize <= img.size(), "flash.map_offset: outside the image");
    return img;
  }
  img.assign(spec.size, 0xFF);  // erased NOR
  WriteRegions(img, spec);
  if (spec.buildMap) {
    WriteMap(img, spec, base);
    mapOffset = spec.map.offset;
  }
  return img;
}

namespace {

// Everything the image bytes depend on, as text, but the regions' own bytes: an image
// file by its path, size and time, so that it is read once for every boot of a sweep.
std::string SpecKey(const FlashSpec &spec, const std::string &scenarioSource, uint64_t base) {
  std::ostringstream k;
  if (!spec.imageFile.empty()) {
    std::error_code e;
    const std::filesystem::path path = std::filesystem::canonical(NextToScenario(scenarioSource, spec.imageFile), e);
    // An empty key tells the constructor to go without the cache.
    if (e || !std::filesystem::is_regular_file(path, e)) return {};  // reading it reports the problem
    const auto size = std::filesystem::file_size(path, e);
    const auto time = std::filesystem::last_write_time(path, e).time_since_epoch().count();
    if (e) return {};
    k << "file|" << path.string() << '|' << size << '|' << time << '|' << spec.mapOffset.value_or(~0ULL);
    return k.str();
  }
  k << spec.size << '|' << base << '|' << spec.buildMap << '|' << spec.map.offset << '|' << spec.map.signature << '|'
    << spec.map.mapSize.value_or(~0U) << '|' << spec.map.entriesOffset.value_or(~0U) << '|'
    << spec.map.entrySize.value_or(~0U) << '|' << spec.map.flashBase.value_or(~0ULL) << '|' << spec.map.badChecksum;
  for (const FlashRegionSpec &r : spec.regions) {
    k << '#' << GuidText(r.type) << HexBytes(r.id.data(), r.id.size()) << ',' << r.offset << ',' << r.size << ','
      << r.attributes << ',' << (r.volumeHeaderLength ? *r.volumeHeaderLength : -1);
    for (const std::string &v : r.versions) k << ',' << v;
  }
  return k.str();
}

// Building a 16 MiB image and copying it in is most of what a boot would cost: the
// last image built stays in a memory file, and a boot that places the same image at
// its real address maps that file copy-on-write instead.
struct ImageCache {
  std::string key;
  std::vector<std::vector<uint8_t>> regionBytes;
  int fd = -1;
  uint64_t size = 0;
  uint64_t mapOffset = SIZE_MAX;
  uint64_t serial = 0;  // names this image among those cached in the process
};
ImageCache gCache;

// Compares the key first and then the region bytes, which the key leaves out. The caller must not
// ask with an empty key, because the cache starts out with one.
bool Cached(const std::string &key, const FlashSpec &spec) {
  if (key != gCache.key || spec.regions.size() != gCache.regionBytes.size()) return false;
  for (size_t i = 0; i < spec.regions.size(); ++i) {
    if (spec.regions[i].bytes != gCache.regionBytes[i]) return false;
  }
  return true;
}

bool CacheImage(const std::string &key, const FlashSpec &spec, const std::vector<uint8_t> &bytes, uint64_t mapOffset) {
  const int fd = memfd_create("dxe-sim-flash", MFD_CLOEXEC);
  if (fd < 0) return false;
  if (ftruncate(fd, static_cast<off_t>(bytes.size())) != 0 ||
      pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    return false;
  }
  // The old file is given up only once the new one is written in full, so a failure above leaves
  // the cache as it was. Mappings of the old file outlive its descriptor.
  if (gCache.fd >= 0) close(gCache.fd);
  std::vector<std::vector<uint8_t>> regionBytes;
  for (const FlashRegionSpec &r : spec.regions) regionBytes.push_back(r.bytes);
  // The new serial keeps MapCached from taking a kept mapping that holds an earlier image.
  gCache = {key, std::move(regionBytes), fd, bytes.size(), mapOffset, gCache.serial + 1};
  return true;
}

}  // namespace

// Where an image goes that cannot have its real address (a sanitizer's shadow memory may
// hold it): just below the platform's arena, so that every run of the same board sees
// the flash at the same address, with its top on a 16 MiB boundary as the platform
// decodes it below 4 GiB (the driver bounds the map by that window); a window further
// down when that is taken, anywhere only when all are.
static void *MapRelocated(uint64_t length, int prot, int flags, int fd) {
  constexpr uint64_t kTop = 0x10000000, kWindow = 0x1000000, kPage = 0x1000;
  const uint64_t pages = (length + kPage - 1) & ~(kPage - 1);
  for (uint64_t top = kTop; top >= pages + kWindow; top -= kWindow) {
    void *at = MapFixed(top - pages, length, prot, flags, fd);
    if (at != MAP_FAILED) return at;
  }
  return mmap(nullptr, length, prot, flags, fd, 0);
}

// An image that could not go to its real address: its map's FlashBaseAddress follows
// it, and the header keeps its sum through a reserved byte.
static bool RewriteMapBase(uint8_t *image, uint64_t mapOffset, uint64_t intendedBase, uint64_t base) {
  if (mapOffset == SIZE_MAX) return false;
  uint8_t *h = image + mapOffset;
  uint64_t recorded;
  std::memcpy(&recorded, h + kBaseOffset, 8);
  // A map that records some other base than the intended one is left alone.
  if (recorded != intendedBase) return false;
  const uint8_t before = HeaderSum(h);
  std::memcpy(h + kBaseOffset, &base, 8);
  // Takes back what the new base added to the sum, so the sum stays what it was, good or bad. If
  // it went from 0 to 0x24, the reserved byte drops by 0x24; a header that summed to 1 still sums
  // to 1.
  h[kReservedOffset] = static_cast<uint8_t>(h[kReservedOffset] + before - HeaderSum(h));
  return true;
}

FlashImage::FlashImage(Platform &p, const FlashSpec &spec, const std::string &scenarioSource) {
  // An image file's size is not known before it is read. The hint of 0 makes the default base 4
  // GiB for now, and it is worked out again below from the real size, unless the scenario sets a
  // base.
  const uint64_t sizeHint = spec.imageFile.empty() ? spec.size : 0;
  intendedBase = spec.base.value_or(DefaultFlashBase(sizeHint));
  const std::string key = SpecKey(spec, scenarioSource, intendedBase);
  std::vector<uint8_t> bytes;
  uint64_t mapOffset = SIZE_MAX;
  if (!key.empty()) {
    if (!Cached(key, spec)) {
      bytes = BuildFlashBytes(spec, scenarioSource, intendedBase, mapOffset);
      (void)CacheImage(key, spec, bytes, mapOffset);
    }
    // Asked again because CacheImage may have failed. In that case the bytes just built are still
    // at hand for the copy below.
    if (Cached(key, spec)) {
      if (!spec.imageFile.empty() && !spec.base) intendedBase = DefaultFlashBase(gCache.size);
      if (MapCached(p, spec)) return;
    }
  }
  // Empty here means there was no key, or the cached image could not be mapped.
  if (bytes.empty()) bytes = BuildFlashBytes(spec, scenarioSource, intendedBase, mapOffset);
  if (!spec.imageFile.empty() && !spec.base) intendedBase = DefaultFlashBase(bytes.size());

  const uint64_t length = bytes.size();
  void *at = MapFixed(intendedBase, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
  const bool real = at != MAP_FAILED;
  if (!real) at = MapRelocated(length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
  if (at == MAP_FAILED) throw ScenarioError("flash: the host cannot map " + std::to_string(length) + " bytes");
  // Patched before the copy, since the mapping is made read-only right after it.
  if (!real) mapRewritten = RewriteMapBase(bytes.data(), mapOffset, intendedBase, reinterpret_cast<uint64_t>(at));
  std::memcpy(at, bytes.data(), length);
  mprotect(at, length, PROT_READ);  // memory-mapped flash does not take plain writes
  Placed(p, spec, at, length, real, mapOffset);
}

bool FlashImage::MapCached(Platform &p, const FlashSpec &spec) {
  // The platform before left this image mapped here, and nothing writes to it.
  const std::string holds = "flash image " + std::to_string(gCache.serial);
  void *at = TakeKeptMapping(intendedBase, gCache.size, holds);
  if (at == nullptr) at = MapFixed(intendedBase, gCache.size, PROT_READ, MAP_PRIVATE, gCache.fd);
  const bool real = at != MAP_FAILED;
  if (real) {
    kept_ = holds;
  } else {
    // Writable for the moment so that the base can be changed. The mapping is private, so the
    // change stays out of the memory file and the cached image keeps its intended base.
    at = MapRelocated(gCache.size, PROT_READ | PROT_WRITE, MAP_PRIVATE, gCache.fd);
    if (at == MAP_FAILED) return false;
    mapRewritten = RewriteMapBase(static_cast<uint8_t *>(at), gCache.mapOffset, intendedBase,
                                  reinterpret_cast<uint64_t>(at));
    mprotect(at, gCache.size, PROT_READ);
  }
  Placed(p, spec, at, gCache.size, real, gCache.mapOffset);
  return true;
}

void FlashImage::Placed(Platform &p, const FlashSpec &spec, void *at, uint64_t bytes, bool real, uint64_t mapOffset) {
  mapping_ = at;
  base = reinterpret_cast<uint64_t>(at);
  size = bytes;
  atRealAddress = real;
  if (mapOffset != SIZE_MAX) mapAddress = base + mapOffset;
  p.bus.MapMemory(base, size, "the memory-mapped flash", Bus::Writes::Dropped);
  // The flash's physical window stays where the platform decodes it, for the accesses
  // that go through the bus (the parallel-flash probes of a catalogue).
  if (!real) p.bus.MapMemory(intendedBase, size, "the memory-mapped flash", Bus::Writes::Dropped, at);
  // The scenario's own value wins over the map's address, which is 0 when no map was found.
  // mapAddress therefore has to be set before this.
  pcdValue = spec.pcd.value_or(mapAddress);
  p.pcd.Define({gFlashMapTokenSpaceGuid, kPcdFlashDeviceMapAddressToken, PcdKind::U64, pcdValue, {}});
  p.trace.Note("flash: " + std::to_string(size) + " bytes at " + Hex(base) +
               (atRealAddress ? " (its real address)" : " (relocated from " + Hex(intendedBase) + ")"));
}

// A mapping of the memory file at its real address is handed on under its label for a later
// platform to take. The others, relocated or anonymous, are unmapped.
FlashImage::~FlashImage() {
  if (mapping_ == nullptr) return;
  if (kept_.empty()) {
    munmap(mapping_, size);
  } else {
    KeepMapping(mapping_, size, kept_);
  }
}

void BuildFlash(Platform &p, const Scenario &s) {
  if (!s.Part<FlashSpec>().present) return;
  p.MakePart<FlashImage>(p, s.Part<FlashSpec>(), s.source);
}

}  // namespace sim
