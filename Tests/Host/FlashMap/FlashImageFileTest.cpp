#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "Host/Platform/Simulation.h"
#include "Host/FlashMap/FlashImage.h"
#include "Host/FlashMap/Scenario.h"
#include "SimTest.h"

namespace {

// A map that does not fit names the key that makes it not fit.
TEST(FlashImageBuild, AMapThatDoesNotFitNamesItsKey) {
  struct Case {
    const char *map;
    const char *key, *notKey;
  } cases[] = {
      {"offset = 0x2000\n", "flash.map.offset", "flash.map.map_size"},
      {"offset = 0xFF0\n", "flash.map.offset", "flash.map.map_size"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.map);
    const sim::Scenario s = sim::LoadScenarioText(std::string("[flash]\nsize = 0x1000\n[flash.map]\n") + c.map);
    try {
      sim::Simulation sim(s);
      ADD_FAILURE() << "the flash was built";
    } catch (const sim::ScenarioError &e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.key), std::string::npos) << what;
      EXPECT_EQ(what.find(c.notKey), std::string::npos) << what;
    }
  }
}

// A MapSize past the flash's end is a header the driver must refuse: it is written as
// given, as long as the header and the entries themselves fit.
TEST(FlashImageBuild, AMapSizePastTheFlashIsWrittenAsGiven) {
  uint64_t mapOffset = 0;
  const sim::Scenario s = sim::LoadScenarioText("[flash]\nsize = 0x1000\n[flash.map]\noffset = 0\nmap_size = 0x2000\n");
  const std::vector<uint8_t> image = sim::BuildFlashBytes(s.Part<sim::FlashSpec>(), s.source, 0xFFFFF000, mapOffset);
  ASSERT_EQ(mapOffset, 0u);
  uint32_t mapSize = 0;
  std::memcpy(&mapSize, image.data() + 4, sizeof mapSize);
  EXPECT_EQ(mapSize, 0x2000u);
}

// An image file is read once for the boots that share it, and again once it changes.
TEST(FlashImageFile, BootsSeeTheFileAsItIsNow) {
  const std::filesystem::path path = simtest::TempPath("dxe-sim-image-file-test.bin");
  auto write = [&](uint8_t fill, size_t size) {
    std::ofstream(path, std::ios::binary) << std::string(size, static_cast<char>(fill));
  };
  const sim::Scenario s = sim::LoadScenarioText("[flash]\nimage = \"" + path.string() + "\"\n");
  write(0x5A, 0x2000);
  for (int boot = 0; boot < 2; ++boot) {
    sim::Simulation sim(s);
    ASSERT_EQ(sim.platform().Find<sim::FlashImage>()->size, 0x2000u);
    EXPECT_EQ(sim.platform().Find<sim::FlashImage>()->Data()[0x1FFF], 0x5A);
  }
  write(0xA5, 0x3000);
  sim::Simulation changed(s);
  ASSERT_EQ(changed.platform().Find<sim::FlashImage>()->size, 0x3000u);
  EXPECT_EQ(changed.platform().Find<sim::FlashImage>()->Data()[0x2FFF], 0xA5);
  std::filesystem::remove(path);
}

// Built images that differ in one region's bytes alone are two images.
TEST(FlashImageBuild, EachBootSeesItsOwnRegionBytes) {
  auto board = [](const char *bytes) {
    return sim::LoadScenarioText(std::string("[flash]\nsize = 0x2000\n[[flash.region]]\ntype = \"version\"\n"
                                             "offset = 0x1800\nsize = 0x100\nbytes = \"") +
                                 bytes + "\"\n");
  };
  for (const auto &[bytes, first] : {std::pair{"11", 0x11}, std::pair{"22", 0x22}, std::pair{"11", 0x11}}) {
    sim::Simulation sim(board(bytes));
    EXPECT_EQ(sim.platform().Find<sim::FlashImage>()->Data()[0x1800], first) << bytes;
  }
}

}  // namespace
