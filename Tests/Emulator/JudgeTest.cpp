// What the emulator judges in the shipped bytes: the calling convention at a return to
// the platform, reads outside what the platform handed out, and the image's own
// constants (a changed byte changes what the driver does, as it would on hardware).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "Host/Display/State.h"
#include "Host/Platform/Simulation.h"
#include "Host/Report/Report.h"
#include "Host/Report/Status.h"
#include "Host/Emulator/Emulator.h"
#include "Host/Display/Scenario.h"
#include "SimTest.h"
#include "Tests/DriverGlobals.h"

namespace {

std::string BuiltImage(const std::string &name) { return simtest::SourcePath("build/efi/" + name + ".efi"); }

sim::Scenario On(const std::string &image) {
  sim::Scenario s = sim::DefaultScenario();
  s.image = image;
  return s;
}

std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<sim::Misuse> FirmwareMisuse(const sim::Platform &p) {
  std::vector<sim::Misuse> firmware;
  for (const sim::Misuse &m : p.misuse) {
    if (m.kind == sim::MisuseKind::Firmware) firmware.push_back(m);
  }
  return firmware;
}

TEST(EmulatorJudge, CallbackThatClobbersACalleeSavedRegisterIsFirmwareMisuse) {
  ASSERT_TRUE(std::filesystem::exists(BuiltImage("EmuClobberRbx"))) << "build the images first: make efi";
  const sim::BootRun run = sim::RunBoot(On(BuiltImage("EmuClobberRbx")));
  const sim::Platform &p = run.sim->platform();
  ASSERT_TRUE(run.sim->entryStatus);
  EXPECT_EQ(*run.sim->entryStatus, EFI_SUCCESS);
  // The test image is no display driver: the peers' complaints about what it did not
  // publish are not this test's concern.
  const std::vector<sim::Misuse> firmware = FirmwareMisuse(p);
  ASSERT_EQ(firmware.size(), 1u);
  EXPECT_EQ(firmware[0].id, sim::MisuseId::CalleeSavedClobbered) << sim::MisuseName(firmware[0].id);
  EXPECT_NE(firmware[0].text.find("ClobberingNotify returned without preserving RBX"), std::string::npos)
      << firmware[0].text;
}

// Flagged misuse is exit 7 once the boot otherwise completed; a fault that never fired
// in the same boot keeps its own status 5, and what the by-design table allows counts
// for nothing.
TEST(EmulatorJudge, FlaggedMisuseExitsSevenAfterTheOtherStatuses) {
  ASSERT_TRUE(std::filesystem::exists(BuiltImage("EmuClobberRbx"))) << "build the images first: make efi";
  sim::Scenario unfired = On(BuiltImage("EmuClobberRbx"));
  unfired.faults.push_back(sim::LoadScenarioText("[[fault]]\nservice = \"AllocatePool\"\ncall = 9999\n").faults.at(0));
  const sim::Scenario allowedOnly = sim::LoadScenarioFile(simtest::SourcePath("Examples/s3-smm-appended-after-lock.toml"));
  struct Case {
    const char *what;
    sim::Scenario scenario;
    int status;
  } const cases[] = {
      {"misuse", On(BuiltImage("EmuClobberRbx")), sim::kExitMisuse},
      {"misuse and an unfired fault", unfired, sim::kExitUnfiredFault},
      {"allowed by design only", allowedOnly, 0},
  };
  for (const Case &c : cases) {
    const sim::BootRun run = sim::RunBoot(c.scenario);
    EXPECT_EQ(sim::ExitCode(run), c.status) << c.what;
    if (c.status != 0) continue;
    size_t allowed = 0;
    for (const sim::Misuse &m : run.sim->platform().misuse) allowed += m.allowedBecause != nullptr;
    EXPECT_GT(allowed, 0u) << c.what << ": the boot no longer shows an allowance";
  }
}

TEST(EmulatorJudge, ServiceCallsWithAMisalignedStackOrTheDirectionFlagSetAreFirmwareMisuse) {
  ASSERT_TRUE(std::filesystem::exists(BuiltImage("EmuMisalignedCall"))) << "build the images first: make efi";
  const sim::BootRun run = sim::RunBoot(On(BuiltImage("EmuMisalignedCall")));
  const sim::Platform &p = run.sim->platform();
  ASSERT_FALSE(run.sim->abort) << run.sim->abort->detail;
  std::vector<std::string> texts;
  for (const sim::Misuse &m : FirmwareMisuse(p)) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"call to RaiseTPL with the stack not 16-byte aligned",
                                             "call to RestoreTPL with the direction flag set"}));
}

TEST(EmulatorJudge, ReadPastAPoolBufferCrashesNamingTheAddress) {
  ASSERT_TRUE(std::filesystem::exists(BuiltImage("EmuReadPastPool"))) << "build the images first: make efi";
  const sim::BootRun run = sim::RunBoot(On(BuiltImage("EmuReadPastPool")));
  ASSERT_TRUE(run.sim->abort);
  EXPECT_EQ(run.sim->abort->outcome, sim::Outcome::Crashed);
  const UINT64 *recorded = DriverGlobal<UINT64>(run.sim->image(), "mStrayAddress");
  ASSERT_NE(recorded, nullptr);
  const uint64_t stray = *recorded;
  ASSERT_NE(stray, 0u);
  EXPECT_NE(run.sim->abort->detail.find("read of 8 bytes at address " + sim::Hex(stray)), std::string::npos)
      << run.sim->abort->detail;
}

// What the image may reach is exactly what was handed out: the byte just past a peer's
// block, a pool block once freed, or the word after the one a caller passed in is
// nobody's, even where the image had its page.
TEST(EmulatorJudge, ReachingJustPastWhatWasHandedOutCrashesNamingIt) {
  ASSERT_TRUE(std::filesystem::exists(BuiltImage("EmuReadPastHandedOut"))) << "build the images first: make efi";
  struct Case {
    uint64_t which;
    std::string read, where;
  };
  const Case cases[] = {{0, "read of 1 bytes", "1 byte(s) past the end of the platform information block"},
                        {1, "read of 8 bytes", "(16 bytes), which was freed"},
                        {2, "write of 8 bytes", "in GetMaskWritingTwoWords"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.where);
    sim::Scenario s = On(BuiltImage("EmuReadPastHandedOut"));
    s.Part<sim::DisplaySpec>().platformInfo = sim::PlatformInfoSpec{};
    s.Part<sim::DisplaySpec>().platformInfo->connectors.push_back({});
    // The debug mask member is called by its user once the boot is over.
    const sim::BootRun run =
        sim::RunBoot(s, [&](sim::Simulation &sim) { *DriverGlobal<UINT64>(sim.image(), "mCase") = c.which; });
    ASSERT_TRUE(run.sim->abort);
    const sim::RunResult &r = *run.sim->abort;
    ASSERT_EQ(r.outcome, sim::Outcome::Crashed) << r.detail;
    const uint64_t stray = *DriverGlobal<UINT64>(run.sim->image(), "mStrayAddress");
    ASSERT_NE(stray, 0u);
    EXPECT_NE(r.detail.find(c.read + " at address " + sim::Hex(stray)), std::string::npos) << r.detail;
    EXPECT_NE(r.detail.find(c.where), std::string::npos) << r.detail;
  }
}

// After SMM ready-to-lock an SMM image writes only to SMRAM (and its own sections,
// stack and communication buffers): its write to boot-services pool is flagged,
// naming the code place and the address; its write to SMM pool is not.
TEST(EmulatorJudge, SmmWriteOutsideSmramAfterTheLockIsFirmwareMisuse) {
  ASSERT_TRUE(std::filesystem::exists(BuiltImage("EmuSmmWriteOut"))) << "build the images first: make efi";
  sim::Scenario s = simtest::Toml("[smm]\nin_smm = true\n[boot]\nevents = [\"SmmReadyToLock\", \"SmmExitBootServices\"]\n");
  s.image = BuiltImage("EmuSmmWriteOut");
  const sim::BootRun run = sim::RunBoot(s);
  ASSERT_FALSE(run.sim->abort) << run.sim->abort->detail;
  const uint64_t outside = *DriverGlobal<UINT64>(run.sim->image(), "mOutside");
  ASSERT_NE(outside, 0u);
  std::vector<std::string> writes;
  for (const sim::Misuse &m : FirmwareMisuse(run.sim->platform())) {
    if (m.id == sim::MisuseId::SmmWriteOutsideSmram) writes.push_back(m.text);
  }
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].rfind("SMM write outside SMRAM at " + sim::Hex(outside), 0), 0u) << writes[0];
  EXPECT_NE(writes[0].find("by SmmWriteOutAtBootEnd+"), std::string::npos) << writes[0];
}

// The supported device IDs live in the image as a table; one byte changed there makes
// the driver refuse the default APU (0x1636) and answer for 0x1637 instead, as the
// patched image would on hardware.
TEST(EmulatorJudge, OneChangedDeviceIdByteChangesWhichControllerIsServed) {
  std::vector<uint8_t> bytes = ReadFile(BuiltImage("DisplayConfigDxe"));
  ASSERT_FALSE(bytes.empty()) << "build the image first: make efi";
  const uint8_t table[] = {0x36, 0x16, 0x38, 0x16, 0x4C, 0x16};
  auto at = std::search(bytes.begin(), bytes.end(), std::begin(table), std::end(table));
  ASSERT_NE(at, bytes.end());
  ASSERT_EQ(std::search(at + 1, bytes.end(), std::begin(table), std::end(table)), bytes.end());
  *at = 0x37;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("dxe-emu-mutated-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string mutated = (dir / "DisplayConfigDxe.efi").string();
  std::ofstream(mutated, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
  std::filesystem::copy_file(simtest::SourcePath("build/efi/DisplayConfigDxe.map"), dir / "DisplayConfigDxe.map",
                             std::filesystem::copy_options::overwrite_existing);

  struct Case {
    std::string image;
    uint16_t device;
    uint64_t status;
  };
  const Case cases[] = {{BuiltImage("DisplayConfigDxe"), 0x1636, EFI_SUCCESS},
                        {BuiltImage("DisplayConfigDxe"), 0x1637, EFI_NOT_FOUND},
                        {mutated, 0x1636, EFI_NOT_FOUND},
                        {mutated, 0x1637, EFI_SUCCESS}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.image + " device " + sim::Hex(c.device));
    sim::Scenario s = On(c.image);
    ASSERT_FALSE(s.Part<sim::DisplaySpec>().pci.empty());
    s.Part<sim::DisplaySpec>().pci[0].device = c.device;
    const sim::BootRun run = sim::RunBoot(s);
    ASSERT_FALSE(run.sim->platform().Part<sim::DisplayState>().queries.empty());
    EXPECT_EQ(sim::StatusName(run.sim->platform().Part<sim::DisplayState>().queries[0].status), sim::StatusName(c.status));
  }
  std::filesystem::remove_all(dir);
}

// The firmware's stack is what the image gets: every example's boot stays inside the
// budget, far below the stack it runs on.
TEST(EmulatorJudge, DeepestStackOfEveryExampleFitsTheBudget) {
  ASSERT_TRUE(std::filesystem::exists(BuiltImage("DisplayConfigDxe"))) << "build the image first: make efi";
  static_assert(sim::kStackBudget < sim::kFirmwareStackSize);
  uint64_t deepest = 0;
  for (const auto &e : std::filesystem::directory_iterator(simtest::SourcePath("Examples"))) {
    if (e.path().extension() != ".toml") continue;
    sim::Scenario s = sim::LoadScenarioFile(e.path().string());
    s.image = BuiltImage("DisplayConfigDxe");
    const sim::BootRun run = sim::RunBoot(s);
    const auto *emulator = dynamic_cast<const sim::Emulator *>(run.sim->crossing());
    ASSERT_NE(emulator, nullptr);
    EXPECT_LE(emulator->DeepestStack(), sim::kStackBudget) << e.path();
    deepest = std::max(deepest, emulator->DeepestStack());
  }
  // A boot that used no stack at all would mean the measure sees nothing.
  EXPECT_GT(deepest, 256u);
  RecordProperty("deepest_stack_bytes", std::to_string(deepest));
}

}  // namespace
