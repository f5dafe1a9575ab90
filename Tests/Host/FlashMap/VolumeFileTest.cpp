// A region filled from a firmware volume file: the built-in board carries the driver's
// packaged volume, and the flash region service finds its data behind the real header.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "FlashMap/FlashFixture.h"
#include "Host/FlashMap/FlashImage.h"
#include "Host/Report/Status.h"
#include "SimTest.h"
#include "Tests/DriverGlobals.h"

using namespace flashtest;

namespace {

// A file that cannot be opened gives an empty vector, not an error, so callers check the size
// before they index into it.
std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string WriteFile(const std::string &name, const std::vector<uint8_t> &bytes) {
  const std::string path = simtest::BuildPath("volume-file-test/" + name);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before its path is returned.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace

TEST(VolumeFile, TheBuiltInBoardCarriesThePackagedVolume) {
  const std::vector<uint8_t> fv = ReadFile(simtest::SourcePath("build/efi/DisplayConfig.fv"));
  ASSERT_GE(fv.size(), 0x48u) << "the host build makes build/efi/DisplayConfig.fv";
  uint16_t headerLength = 0;
  std::memcpy(&headerLength, &fv[0x30], sizeof headerLength);

  sim::Simulation sim(sim::DefaultScenario());
  ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
  const uint8_t *region = sim.platform().Find<sim::FlashImage>()->Data() + 0x100000;
  EXPECT_EQ(std::memcmp(region, fv.data(), fv.size()), 0) << "the volume region begins with DisplayConfig.fv";
  EXPECT_EQ(region[fv.size()], 0xFF) << "the rest of the region is erased";
  EXPECT_EQ(DRIVER_VAR(sim.image(), mVolumeDataAddress), FlashBase(sim) + 0x100000 + headerLength);
}

TEST(VolumeFile, ErrorsNameTheKeyAndTheFile) {
  std::vector<uint8_t> volume(0x1000, 0xFF);
  // Only the signature at 0x28 and FvLength at 0x20 are filled in; the accepted load at the end
  // shows that these are enough for this loader.
  std::memcpy(&volume[0x28], "_FVH", 4);
  const uint64_t length = volume.size();
  std::memcpy(&volume[0x20], &length, sizeof length);
  std::vector<uint8_t> longer = volume;
  // FvLength still says 0x1000, so the file is 8 bytes longer than its own header claims.
  longer.resize(0x1008, 0xFF);
  std::vector<uint8_t> unsigned_ = volume;
  unsigned_[0x28] = 0;

  const std::string good = WriteFile("good.fv", volume);
  struct Case {
    std::string file;
    uint64_t regionSize;
    std::string more;
    const char *problem;
  };
  // Each case breaks one thing. The region of 0xFFF bytes is one byte short of the 0x1000-byte
  // volume, and the last case gives a region both `bytes` and a file.
  const Case cases[] = {
      {simtest::BuildPath("volume-file-test/none.fv"), 0x2000, "", "cannot read"},
      {WriteFile("unsigned.fv", unsigned_), 0x2000, "", "not a firmware volume"},
      {WriteFile("longer.fv", longer), 0x2000, "", "FvLength 0x1000 but the file holds 0x1008"},
      {good, 0xFFF, "", "does not fit the region"},
      {good, 0x2000, "bytes = \"00\"", "not both"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.problem);
    try {
      // Single quotes make the path a TOML literal string, so backslashes in it are not read as
      // escapes.
      simtest::Toml(Flash(Region("volume", 0x10000, c.regionSize, c.more + "\nvolume_file = '" + c.file + "'")));
      ADD_FAILURE() << "accepted";
    } catch (const sim::ScenarioError &e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("`flash.region[0].volume_file`"), std::string::npos) << message;
      EXPECT_NE(message.find(c.problem), std::string::npos) << message;
    }
  }
  // The same volume in a region of exactly its size is accepted, which puts the limit at "larger
  // than the region".
  EXPECT_NO_THROW(simtest::Toml(Flash(Region("volume", 0x10000, 0x1000, "volume_file = '" + good + "'"))));
}
