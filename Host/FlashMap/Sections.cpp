// The scenario sections of the flash image and its map.
#include <cstring>

#include "Guid/FlashMap.h"
#include "Host/FlashMap/FlashImage.h"
#include "Host/FlashMap/Scenario.h"
#include "Host/Platform/Areas.h"
#include "Host/Report/Status.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Scenario/ScenarioReader.h"

namespace sim {
namespace {

// EFI_FIRMWARE_VOLUME_HEADER: FvLength at 0x20, "_FVH" at 0x28; the block map ends
// the fixed part at 0x48.
constexpr size_t kVolumeLengthOffset = 0x20;
// ReadVolumeFile checks a file against the fixed header size before it touches either offset; both
// fields end below 0x48 (0x20 + 8 and 0x28 + 4).
constexpr size_t kVolumeSignatureOffset = 0x28;
constexpr size_t kVolumeMinimumHeader = 0x48;

// The bytes of a firmware volume file, which must fit its region.
std::vector<uint8_t> ReadVolumeFile(const ScenarioSection &region, const std::string &path, uint64_t regionSize) {
  const std::string key = region.KeyOf("volume_file");
  std::vector<uint8_t> b;
  try {
    b = ReadInputFile(path, "key `" + key + "`", kVolumeFileLimit);
  } catch (const ScenarioError &e) {
    throw ScenarioError(std::string(e.what()) + " (make efi builds DisplayConfig.fv)");
  }
  if (b.size() < kVolumeMinimumHeader || std::memcmp(&b[kVolumeSignatureOffset], "_FVH", 4) != 0) {
    region.Fail("volume_file", path + " is not a firmware volume (no \"_FVH\" at 0x28)");
  }
  uint64_t length = 0;
  std::memcpy(&length, &b[kVolumeLengthOffset], sizeof length);
  if (length != b.size()) {
    region.Fail("volume_file", path + ": FvLength " + Hex(length) + " but the file holds " + Hex(b.size()) + " bytes");
  }
  if (length > regionSize) region.Fail("volume_file", path + ": a volume of " + Hex(length) + " bytes does not fit the region");
  return b;
}

EFI_GUID RegionType(ScenarioSection &sec) {
  const auto name = sec.String("type");
  if (!name) sec.Fail("type", "a region needs its type: \"volume\", \"version\", \"flash-map-id\" or a GUID");
  if (*name == "volume") return gVolumeRegionTypeGuid;
  if (*name == "version") return gVersionRegionTypeGuid;
  if (*name == "flash-map-id") return gFlashMapIdRegionTypeGuid;
  const auto g = ParseGuid(*name);
  if (!g) sec.Fail("type", "\"" + *name + "\" is neither a region type name nor a GUID");
  return *g;
}

FlashRegionSpec LoadRegion(ScenarioReader &r, ScenarioSection sec, const std::string &scenarioSource) {
  FlashRegionSpec g;
  g.type = RegionType(sec);
  if (auto v = sec.Bytes("id")) {
    if (v->size() != 16) sec.Fail("id", "a region identifier is 16 bytes");
    std::copy(v->begin(), v->end(), g.id.begin());
  }
  // Negative values stand for the 64-bit fields' top half (-4096 is 0xFFFFFFFFFFFFF000).
  const auto offset = sec.Int("offset", INT64_MIN, INT64_MAX);
  const auto size = sec.Int("size", INT64_MIN, INT64_MAX);
  if (!offset || !size) sec.Fail("a region needs offset and size");
  g.offset = static_cast<uint64_t>(*offset);
  g.size = static_cast<uint64_t>(*size);
  sec.Int("attributes", g.attributes, 0, 0xFFFFFFFF);
  if (auto v = sec.Bool("ignore"); v && *v) g.attributes |= FLASH_MAP_ENTRY_IGNORE;
  sec.Bytes("bytes", g.bytes);
  sec.Int("volume_header_length", g.volumeHeaderLength, 0, 0xFFFF);
  if (auto v = sec.String("volume_file")) {
    if (!g.bytes.empty() || g.volumeHeaderLength) {
      sec.Fail("volume_file", "a volume file brings the region's contents; give bytes or volume_header_length, not both");
    }
    g.volumeFile = NextToScenario(scenarioSource, *v);
    g.bytes = ReadVolumeFile(sec, g.volumeFile, g.size);
  }
  if (const ScenarioValues a = sec.Array("versions")) {
    if (a.size() > 3) sec.Fail("versions", "the version record holds three strings (indexes 2, 3, 4)");
    for (size_t i = 0; i < a.size(); ++i) {
      const auto s = a[i].AsString();
      if (!s) r.Fail(a[i].Path(), "expected an ASCII string");
      // Strings 2 and 3 end before the next one starts (offsets 14, 39, 65).
      static constexpr size_t kSlot[] = {39 - 14, 65 - 39};
      if (i < 2 && s->size() + 1 > kSlot[i]) {
        r.Fail(a[i].Path(), std::to_string(s->size()) + " characters and the NUL do not fit the slot of " + std::to_string(kSlot[i]) +
                   " bytes before the next version string");
      }
      g.versions.push_back(*s);
    }
  }
  return g;
}

void LoadMap(ScenarioReader &r, FlashMapLayout &map) {
  ScenarioSection sec = r.Section("flash.map");
  if (!sec) return;
  sec.Int("offset", map.offset, 0, INT64_MAX);
  if (auto v = sec.String("signature")) {
    if (v->size() != 4) sec.Fail("signature", "a signature is 4 ASCII characters");
    map.signature = *v;
  }
  sec.Int("map_size", map.mapSize, 0, 0xFFFFFFFF);
  sec.Int("entries_offset", map.entriesOffset, 0, 0xFFFFFFFF);
  sec.Int("entry_size", map.entrySize, 0, 0xFFFFFFFF);
  sec.Int("flash_base", map.flashBase, INT64_MIN, INT64_MAX);
  if (auto v = sec.String("checksum")) {
    if (*v != "valid" && *v != "bad") sec.Fail("checksum", "expected \"valid\" or \"bad\"");
    map.badChecksum = (*v == "bad");
  }
}

void LoadFlash(ScenarioReader &r, Scenario &s) {
  ScenarioSection sec = r.Section("flash");
  if (!sec) return;
  FlashSpec &f = s.Part<FlashSpec>();
  f = FlashSpec{};
  // present = false: a board without the flash mapped (the built-in board has it).
  f.present = sec.Bool("present").value_or(true);
  if (!f.present) return;
  sec.String("image", f.imageFile);
  sec.Int("map_offset", f.mapOffset, 0, INT64_MAX);
  sec.Int("size", f.size, 0x1000, kMaxFlashSize);
  sec.Int("base", f.base, 0, INT64_MAX);
  sec.Int("pcd", f.pcd, 0, INT64_MAX);
  sec.Bool("build_map", f.buildMap);
  LoadMap(r, f.map);
  const ScenarioTables regions = r.Sections("flash.region");
  for (ScenarioSection region : regions) f.regions.push_back(LoadRegion(r, region, s.source));
  if (!f.imageFile.empty() && !regions.empty()) {
    regions.Fail("a binary flash image brings its own regions; describe regions or give an image, not both");
  }
}

}  // namespace

// LoadFlash has internal linkage; this is the entry point other files can call.
void LoadFlashSections(ScenarioReader &r, Scenario &s) { LoadFlash(r, s); }

}  // namespace sim
