// The scenario sections of the flash image and its map.
#include <cstring>

#include "Guid/FlashMap.h"
#include "Host/Platform/Areas.h"
#include "Host/Scenario/ScenarioReader.h"
#include "Host/Report/Status.h"
#include "Host/FlashMap/FlashImage.h"

namespace sim {
namespace {

// EFI_FIRMWARE_VOLUME_HEADER: FvLength at 0x20, "_FVH" at 0x28; the block map ends
// the fixed part at 0x48.
constexpr size_t kVolumeLengthOffset = 0x20;
constexpr size_t kVolumeSignatureOffset = 0x28;
constexpr size_t kVolumeMinimumHeader = 0x48;

// The bytes of a firmware volume file, which must fit its region.
std::vector<uint8_t> ReadVolumeFile(ScenarioReader &r, const std::string &key, const std::string &path,
                                    uint64_t regionSize) {
  std::vector<uint8_t> b;
  try {
    b = ReadInputFile(path, "key `" + key + "`", kVolumeFileLimit);
  } catch (const ScenarioError &e) {
    throw ScenarioError(std::string(e.what()) + " (make efi builds DisplayConfig.fv)");
  }
  if (b.size() < kVolumeMinimumHeader || std::memcmp(&b[kVolumeSignatureOffset], "_FVH", 4) != 0) {
    r.Fail(key, path + " is not a firmware volume (no \"_FVH\" at 0x28)");
  }
  uint64_t length = 0;
  std::memcpy(&length, &b[kVolumeLengthOffset], sizeof length);
  if (length != b.size()) {
    r.Fail(key, path + ": FvLength " + Hex(length) + " but the file holds " + Hex(b.size()) + " bytes");
  }
  if (length > regionSize) r.Fail(key, path + ": a volume of " + Hex(length) + " bytes does not fit the region");
  return b;
}

EFI_GUID RegionType(ScenarioReader &r, const toml::table &t, const std::string &path) {
  const auto name = r.String(t, path, "type");
  if (!name) r.Fail(KeyPath(path, "type"), "a region needs its type: \"volume\", \"version\", \"flash-map-id\" or a GUID");
  if (*name == "volume") return gVolumeRegionTypeGuid;
  if (*name == "version") return gVersionRegionTypeGuid;
  if (*name == "flash-map-id") return gFlashMapIdRegionTypeGuid;
  const auto g = ParseGuid(*name);
  if (!g) r.Fail(KeyPath(path, "type"), "\"" + *name + "\" is neither a region type name nor a GUID");
  return *g;
}

FlashRegionSpec LoadRegion(ScenarioReader &r, const toml::table &t, const std::string &path,
                           const std::string &scenarioSource) {
  FlashRegionSpec g;
  g.type = RegionType(r, t, path);
  if (auto v = r.Bytes(t, path, "id")) {
    if (v->size() != 16) r.Fail(KeyPath(path, "id"), "a region identifier is 16 bytes");
    std::copy(v->begin(), v->end(), g.id.begin());
  }
  // Negative values stand for the 64-bit fields' top half (-4096 is 0xFFFFFFFFFFFFF000).
  const auto offset = r.Int(t, path, "offset", INT64_MIN, INT64_MAX);
  const auto size = r.Int(t, path, "size", INT64_MIN, INT64_MAX);
  if (!offset || !size) r.Fail(path, "a region needs offset and size");
  g.offset = static_cast<uint64_t>(*offset);
  g.size = static_cast<uint64_t>(*size);
  if (auto v = r.Int(t, path, "attributes", 0, 0xFFFFFFFF)) g.attributes = static_cast<uint32_t>(*v);
  if (auto v = r.Bool(t, path, "ignore"); v && *v) g.attributes |= FLASH_MAP_ENTRY_IGNORE;
  if (auto v = r.Bytes(t, path, "bytes")) g.bytes = *v;
  if (auto v = r.Int(t, path, "volume_header_length", 0, 0xFFFF)) g.volumeHeaderLength = static_cast<uint16_t>(*v);
  if (auto v = r.String(t, path, "volume_file")) {
    const std::string key = KeyPath(path, "volume_file");
    if (!g.bytes.empty() || g.volumeHeaderLength) {
      r.Fail(key, "a volume file brings the region's contents; give bytes or volume_header_length, not both");
    }
    g.volumeFile = NextToScenario(scenarioSource, *v);
    g.bytes = ReadVolumeFile(r, key, g.volumeFile, g.size);
  }
  if (const toml::array *a = r.Array(t, path, "versions")) {
    if (a->size() > 3) r.Fail(KeyPath(path, "versions"), "the version record holds three strings (indexes 2, 3, 4)");
    for (size_t i = 0; i < a->size(); ++i) {
      const auto s = (*a)[i].value<std::string>();
      if (!s) r.Fail(KeyPath(path, "versions[" + std::to_string(i) + "]"), "expected an ASCII string");
      // Strings 2 and 3 end before the next one starts (offsets 14, 39, 65).
      static constexpr size_t kSlot[] = {39 - 14, 65 - 39};
      if (i < 2 && s->size() + 1 > kSlot[i]) {
        r.Fail(KeyPath(path, "versions[" + std::to_string(i) + "]"),
               std::to_string(s->size()) + " characters and the NUL do not fit the slot of " + std::to_string(kSlot[i]) +
                   " bytes before the next version string");
      }
      g.versions.push_back(*s);
    }
  }
  return g;
}

void LoadFlash(ScenarioReader &r, Scenario &s) {
  const toml::table *t = r.Table("flash");
  if (t == nullptr) return;
  FlashSpec &f = s.flash;
  f = FlashSpec{};
  // present = false: a board without the flash mapped (the built-in board has it).
  f.present = r.Bool(*t, "flash", "present").value_or(true);
  if (!f.present) return;
  if (auto v = r.String(*t, "flash", "image")) f.imageFile = *v;
  if (auto v = r.Int(*t, "flash", "map_offset", 0, INT64_MAX)) f.mapOffset = static_cast<uint64_t>(*v);
  if (auto v = r.Int(*t, "flash", "size", 0x1000, kMaxFlashSize)) f.size = static_cast<uint64_t>(*v);
  if (auto v = r.Int(*t, "flash", "base", 0, INT64_MAX)) f.base = static_cast<uint64_t>(*v);
  if (auto v = r.Int(*t, "flash", "pcd", 0, INT64_MAX)) f.pcd = static_cast<uint64_t>(*v);
  if (auto v = r.Bool(*t, "flash", "build_map")) f.buildMap = *v;
  if (const toml::table *m = r.Table("flash.map")) {
    const std::string p = "flash.map";
    if (auto v = r.Int(*m, p, "offset", 0, INT64_MAX)) f.map.offset = static_cast<uint64_t>(*v);
    if (auto v = r.String(*m, p, "signature")) {
      if (v->size() != 4) r.Fail(KeyPath(p, "signature"), "a signature is 4 ASCII characters");
      f.map.signature = *v;
    }
    if (auto v = r.Int(*m, p, "map_size", 0, 0xFFFFFFFF)) f.map.mapSize = static_cast<uint32_t>(*v);
    if (auto v = r.Int(*m, p, "entries_offset", 0, 0xFFFFFFFF)) f.map.entriesOffset = static_cast<uint32_t>(*v);
    if (auto v = r.Int(*m, p, "entry_size", 0, 0xFFFFFFFF)) f.map.entrySize = static_cast<uint32_t>(*v);
    if (auto v = r.Int(*m, p, "flash_base", INT64_MIN, INT64_MAX)) f.map.flashBase = static_cast<uint64_t>(*v);
    if (auto v = r.String(*m, p, "checksum")) {
      if (*v != "valid" && *v != "bad") r.Fail(KeyPath(p, "checksum"), "expected \"valid\" or \"bad\"");
      f.map.badChecksum = (*v == "bad");
    }
  }
  const auto regions = r.TableArray("flash.region");
  for (size_t i = 0; i < regions.size(); ++i) {
    f.regions.push_back(LoadRegion(r, *regions[i], "flash.region[" + std::to_string(i) + "]", s.source));
  }
  if (!f.imageFile.empty() && !regions.empty()) {
    r.Fail("flash.region", "a binary flash image brings its own regions; describe regions or give an image, not both");
  }
}

}  // namespace

void LoadFlashSections(ScenarioReader &r, Scenario &s) { LoadFlash(r, s); }

}  // namespace sim
