// dxe-sim flashmap shows the map the driver would see: through the scenario's PCD, with
// the header found as `dxe-sim run` finds it, and the entries as the lookups count them.
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "SimTest.h"

using namespace simtest;

namespace {

std::string TempFile(const std::string &name, const std::string &text) {
  // The process id goes before the extension, which tells a scenario from an image.
  const std::filesystem::path given(name);
  const std::string path = TempPath("dxe-flashmap-test-" + given.stem().string()) + given.extension().string();
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

const std::string kRegions = R"(
[[flash.region]]
type = "volume"
offset = 0x10000
size = 0x10000
[[flash.region]]
type = "volume"
offset = 0x20000
size = 0x1000
ignore = true
[[flash.region]]
type = "volume"
offset = 0x30000
size = 0x1000
)";

// A map header (and entries) at an offset of a 64 KiB erased image; sum 0 unless bad.
std::string MapAt(std::string image, size_t at, uint32_t mapSize, bool badSum, uint64_t flashBase) {
  uint8_t h[28] = {'R', 'V', 'M', 'P'};
  const uint32_t entriesOffset = 28, entrySize = 52;
  std::memcpy(h + 4, &mapSize, 4);
  std::memcpy(h + 8, &entriesOffset, 4);
  std::memcpy(h + 12, &entrySize, 4);
  std::memcpy(h + 20, &flashBase, 8);
  uint8_t sum = 0;
  for (uint8_t b : h) sum = static_cast<uint8_t>(sum + b);
  h[16] = static_cast<uint8_t>(0x100 - sum + (badSum ? 1 : 0));
  image.replace(at, 28, reinterpret_cast<const char *>(h), 28);
  return image;
}

std::string Region(int64_t offset, int64_t size) {
  return "[[flash.region]]\ntype = \"volume\"\noffset = " + std::to_string(offset) + "\nsize = " + std::to_string(size) +
         "\n";
}

}  // namespace

TEST(FlashMapCommand, FollowsTheScenarioPcdAndSaysWhatTheDriverSees) {
  struct Case {
    const char *name;
    std::string flash;
    int status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"pcd-zero", "[flash]\nsize = 0x100000\npcd = 0\n" + kRegions, 1, {"PcdFlashDeviceMapAddress is 0"}},
      {"pcd-outside", "[flash]\nsize = 0x100000\npcd = 0x1000\n" + kRegions, 1, {"lies outside 0xFFF00000..0x100000000"}},
      {"pcd-no-header", "[flash]\nsize = 0x100000\npcd = 0xFFF10000\n" + kRegions, 1,
       {"map header at image offset 0x10000", "wrong (not \"RVMP\")", "answer EFI_NOT_FOUND"}},
      {"bad-sum", "[flash]\nsize = 0x100000\n[flash.map]\nchecksum = \"bad\"\n" + kRegions, 1,
       {"BAD (header sums to 0x01)", "answer EFI_SECURITY_VIOLATION"}},
      {"elsewhere", "[flash]\nsize = 0x100000\n[flash.map]\nflash_base = 0xFE000000\n" + kRegions, 1,
       {"FlashBaseAddress 0xFE000000 - NOT where the image sits (0xFFF00000)",
        "the header at 0xFFF01000 lies outside the flash window 0xFE000000..0xFF000000", "answer EFI_SECURITY_VIOLATION"}},
      {"past-the-image",
       "[flash]\nsize = 0x100000\nbase = 0xFFE00000\n[flash.map]\nmap_size = 0x100000\nentry_size = 0xFFFE4\n"
       "[[flash.region]]\ntype = \"volume\"\noffset = 0x10000\nsize = 0x10000\n",
       1, {"cannot use this map safely: MapSize 0x100000 runs past the end of the image"}},
      {"instances", "[flash]\nsize = 0x100000\n" + kRegions, 0,
       {"usable entries (FlashMapCountEntries): 2 of 3", "0: volume instance 1", "1: volume (ignored",
        "2: volume instance 2"}},
  };
  for (const Case &c : cases) {
    const simtest::DxeSimOutput o = RunDxeSim("flashmap " + TempFile(std::string(c.name) + ".toml", c.flash));
    EXPECT_EQ(o.status, c.status) << c.name << "\n" << o.text;
    for (const std::string &line : c.lines) EXPECT_NE(o.text.find(line), std::string::npos) << c.name << ": " << line << "\n" << o.text;
    EXPECT_EQ(o.text.find("unusable"), std::string::npos) << o.text;
  }
}

TEST(FlashMapCommand, WarnsAboveTwoHundredFiftyFiveUsableEntries) {
  std::string flash = "[flash]\nsize = 0x1000000\n[flash.map]\noffset = 0x100000\n";
  for (int i = 0; i < 300; ++i) flash += "[[flash.region]]\ntype = \"version\"\noffset = 0\nsize = 0x10\n";
  const simtest::DxeSimOutput o = RunDxeSim("flashmap " + TempFile("many.toml", flash));
  EXPECT_EQ(o.status, 0) << o.text.substr(0, 2000);
  EXPECT_NE(o.text.find("usable entries (FlashMapCountEntries): 300 of 300"), std::string::npos);
  EXPECT_NE(o.text.find("warning: more than 255 usable entries"), std::string::npos);
  EXPECT_NE(o.text.find("would see 44"), std::string::npos);
  EXPECT_NE(o.text.find("299: version instance 300"), std::string::npos);
}

// What the driver refuses, the inspector refuses with the driver's reason: a MapSize or
// a region that runs past the flash window (the 1 MiB below 4 GiB here). Exit 1 for each.
TEST(FlashMapCommand, AMapOrARegionPastTheFlashWindowIsTheDriversRefusal) {
  struct Case {
    const char *name;
    std::string flash;
    int status;
    const char *line;
  } cases[] = {
      {"region-at-the-end", "[flash.map]\n" + Region(0xFF000, 0x1000), 0, "offset 0xFF000  size 0x1000"},
      {"region-one-below", "[flash.map]\n" + Region(0xFF000, 0xFFF), 0, "offset 0xFF000  size 0xFFF"},
      {"region-one-above", "[flash.map]\n" + Region(0xFF000, 0x1001), 1,
       "entry 0 (volume): offset 0xFF000 + size 0x1001 runs past the flash window: the driver refuses it"},
      {"region-wraps", "[flash.map]\n" + Region(-0x1000, 0x2000), 1, "(refused: outside the flash window)"},
      {"map-size-at-the-end", "[flash.map]\nmap_size = 0xFF000\nentry_size = 0xFEFE4\n" + Region(0x10000, 0x10), 0,
       "MapSize 0xFF000"},
      {"map-size-one-above", "[flash.map]\nmap_size = 0xFF001\nentry_size = 0xFEFE5\n" + Region(0x10000, 0x10), 1,
       "MapSize 0xFF001 from the header at 0xFFF01000 runs past the flash window's end 0x100000000"},
      {"map-size-2-gib", "[flash.map]\nmap_size = 0x80000000\nentry_size = 0x7FFFFFE4\n" + Region(0x10000, 0x10), 1,
       "answer EFI_SECURITY_VIOLATION"},
  };
  for (const Case &c : cases) {
    const simtest::DxeSimOutput o =
        RunDxeSim("flashmap " + TempFile(std::string(c.name) + ".toml", "[flash]\nsize = 0x100000\n" + c.flash));
    EXPECT_EQ(o.status, c.status) << c.name << "\n" << o.text;
    EXPECT_NE(o.text.find(c.line), std::string::npos) << c.name << "\n" << o.text;
  }
}

// A binary image whose map runs past its end: the driver refuses it, and the inspector
// says why.
TEST(FlashMapCommand, AMapRunningPastTheImageIsRefused) {
  const std::string image = MapAt(std::string(0x10000, '\xFF'), 0xFFE0, 28 + 52 * 4, false, 0xFFFF0000);
  const simtest::DxeSimOutput o = RunDxeSim("flashmap " + TempFile("past.bin", image));
  EXPECT_EQ(o.status, 1) << o.text;
  EXPECT_NE(o.text.find("MapSize 0xEC from the header at 0xFFFFFFE0 runs past the flash window's end 0x100000000"),
            std::string::npos)
      << o.text;
  const nlohmann::json j = nlohmann::json::parse(RunDxeSimStdout("flashmap --json " + TempFile("past.bin", image)));
  EXPECT_EQ(j["usable"], false);
  EXPECT_EQ(j["lookups_answer"], "EFI_SECURITY_VIOLATION");
}

// A bad-checksum header first, a good one later: run and flashmap both take the good one.
TEST(FlashMapCommand, FindsTheHeaderWhereRunDoes) {
  std::string image = MapAt(std::string(0x10000, '\xFF'), 0x104, 28, true, 0xFFFF0000);
  image = MapAt(image, 0x802, 28, false, 0xFFFF0000);  // not 4-byte aligned: not searched
  image = MapAt(image, 0x2000, 28, false, 0xFFFF0000);
  const std::string bin = TempFile("two-headers.bin", image);
  const std::string scenario = TempFile("two-headers.toml", "[flash]\nimage = \"" + bin + "\"\n");
  for (const std::string &input : {bin, scenario}) {
    const simtest::DxeSimOutput o = RunDxeSim("flashmap " + input);
    EXPECT_EQ(o.status, 0) << o.text;
    EXPECT_NE(o.text.find("map header at image offset 0x2000"), std::string::npos) << input << "\n" << o.text;
  }
  const simtest::DxeSimOutput run = RunDxeSim("run --json " + scenario);
  const nlohmann::json j = nlohmann::json::parse(run.text);
  const uint64_t base = std::stoull(j["flash_map"]["image"]["base"].get<std::string>(), nullptr, 16);
  EXPECT_EQ(std::stoull(j["flash_map"]["pcd_flash_device_map_address"].get<std::string>(), nullptr, 16), base + 0x2000);
}
