// What driver code may reach across the SMRAM boundary and past the end of the boot
// services, as the platform enforces it.
#include <filesystem>

#include "Guid/TscFrequency.h"
#include "Host/Core/DriverImage.h"
#include "Library/S3SupportLib.h"
#include "Host/Core/Misuse.h"
#include "S3Support/S3Fixture.h"
#include "SimTest.h"

namespace {

// The host build's driver, and the shipped image under the emulator.
std::vector<std::string> Images() { return {"", simtest::SourcePath("build/efi/DisplayConfigDxe.efi")}; }

sim::Scenario OnImage(const std::string &toml, const std::string &image) {
  sim::Scenario s = simtest::Toml(toml);
  s.image = image;
  return s;
}

const char *kSmmEndOfBoot =
    "[smm]\nin_smm = true\n[boot]\nevents = [\"AppendBootScript\", \"DxeSmmReadyToLock\", \"SmmReadyToLock\", "
    "\"ExitBootServices\", \"SmmExitBootServices\"]\n";

// The SMM boot-end handler calls out of SMRAM by design; that is flagged, and allowed
// only for that handler and those services.
TEST(TrustBoundary, SmmBootEndCallOutIsFlaggedAndAllowedByName) {
  sim::BootRun run = sim::RunBoot(simtest::Toml(kSmmEndOfBoot));
  const sim::Platform &p = run.sim->platform();
  bool callOut = false, afterExit = false;
  for (const sim::Misuse &m : p.misuse) {
    EXPECT_NE(m.allowedBecause, nullptr) << m.text;
    callOut |= m.text.rfind("SMM call-out: SmmCommunication.Communicate", 0) == 0;
    afterExit |= m.text.rfind("boot service after ExitBootServices: LocateProtocol", 0) == 0;
  }
  EXPECT_TRUE(callOut);
  EXPECT_TRUE(afterExit);
  const struct {
    const char *text;
    bool allowed;
  } cases[] = {
      {"SMM call-out: LocateProtocol, served outside SMRAM, called by BootScriptOnSmmBootEnd in SMM after SMM "
       "ready-to-lock",
       true},
      {"SMM call-out: AllocatePool, served outside SMRAM, called by BootScriptOnSmmBootEnd in SMM after SMM "
       "ready-to-lock",
       false},
      {"SMM call-out: LocateProtocol, served outside SMRAM, called by BootScriptOnSmmReadyToLock in SMM after SMM "
       "ready-to-lock",
       true},
      {"SMM call-out: AllocatePool, served outside SMRAM, called by BootScriptOnSmmReadyToLock in SMM after SMM "
       "ready-to-lock",
       false},
      {"SMM call-out: LocateProtocol, served outside SMRAM, called by BootScriptOnDxeSmmReadyToLock in SMM after SMM "
       "ready-to-lock",
       false},
      {"boot service after ExitBootServices: FreePool called by BootScriptOnSmmBootEnd", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sim::AllowedByDesign(sim::MisuseKind::Firmware, c.text) != nullptr, c.allowed) << c.text;
  }
}

// Driver code that calls a boot service where it may not: an SMM image's DXE
// notification after SMM ready-to-lock, a notification after ExitBootServices. Neither
// is the end-of-boot handler, so neither is allowed.
TEST(TrustBoundary, OtherCallsOutOfSmramOrAfterExitBootServicesAreFlagged) {
  for (const std::string &image : Images()) {
    SCOPED_TRACE(image.empty() ? "host build" : image);
    ASSERT_TRUE(image.empty() || std::filesystem::exists(image)) << "build the images first: make efi";
    {
      sim::Simulation sim(OnImage("[smm]\nin_smm = true\n", image));
      ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
      s3test::Drive(sim, {"SmmReadyToLock"});
      sim.Run("event", [&] { sim::CallDriver(DRIVER_FN(sim.image(), BootScriptOnDxeSmmReadyToLock), nullptr, nullptr); });
      simtest::ExpectFlagged(sim.platform(), "SMM call-out: LocateProtocol, served outside SMRAM, called by "
                                             "BootScriptOnDxeSmmReadyToLock in SMM after SMM ready-to-lock");
    }
    sim::BootRun run = sim::RunBoot(
        OnImage("[boot]\nevents = [\"AppendBootScript\", \"ExitBootServices\", \"DxeSmmReadyToLock\"]\n", image));
    simtest::ExpectFlagged(run.sim->platform(),
                           "boot service after ExitBootServices: LocateProtocol called by BootScriptOnDxeSmmReadyToLock");
    for (const sim::Misuse &m : run.sim->platform().misuse) EXPECT_EQ(m.allowedBecause, nullptr) << m.text;
  }
}

// Outside SMM, SMRAM is closed to driver code: a table another module placed there is
// a fault naming the address when the driver closes it, in both builds. (Closed by a
// direct call: a crash inside the platform's install would strand what its frames held.)
TEST(TrustBoundary, DxeCodeTouchingSmramFaultsNamingTheAddress) {
  for (const std::string &image : Images()) {
    SCOPED_TRACE(image.empty() ? "host build" : image);
    ASSERT_TRUE(image.empty() || std::filesystem::exists(image)) << "build the images first: make efi";
    sim::Simulation sim(OnImage("", image));
    ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
    sim::Platform &p = sim.platform();
    s3test::Drive(sim, {"AppendBootScript", "DxeSmmReadyToLock"});
    BOOT_SCRIPT_TABLE_STATE *r = s3test::Record(p);
    ASSERT_NE(r, nullptr);
    r->TableBase = p.memory.Smram()[0].base;
    r->TableLength = 0x20;
    r->TablePages = 1;
    r->Locked = 0;
    sim.Run("ready-to-lock", [&] {
      sim::CallDriver(DRIVER_FN(sim.image(), BootScriptOnDxeSmmReadyToLock), nullptr, nullptr);
    });
    ASSERT_TRUE(sim.abort.has_value());
    EXPECT_EQ(sim.abort->outcome, sim::Outcome::Crashed);
    // The terminator's bytes, in whichever order the compiler stored them.
    const std::string &detail = sim.abort->detail;
    const size_t at = detail.find("at address 0x");
    ASSERT_NE(at, std::string::npos) << detail;
    const uint64_t address = std::stoull(detail.substr(at + 11), nullptr, 16);
    EXPECT_TRUE(address >= r->TableBase + 0x20 && address < r->TableBase + 0x23) << detail;
    EXPECT_NE(sim.abort->detail.find("inside SMRAM"), std::string::npos) << sim.abort->detail;
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(r->TableBase)[0x20], 0) << "SMRAM kept its bytes";
  }
}

// The SMRAM wall outlasts the boot, and the platform's own code still reads SMRAM: a
// platform's after its boot, and after another platform has run since.
TEST(TrustBoundary, ThePlatformReadsSmramAfterTheBoot) {
  sim::BootRun first = sim::RunBoot(sim::DefaultScenario());
  sim::BootRun second = sim::RunBoot(sim::DefaultScenario());
  for (const sim::BootRun *run : {&second, &first}) {
    const sim::Platform &p = run->sim->platform();
    ASSERT_FALSE(p.memory.Smram().empty());
    const auto *smram = reinterpret_cast<const volatile uint8_t *>(p.memory.Smram()[0].base);
    EXPECT_EQ(smram[0x10], 0) << "nothing in the built-in board writes there";
  }
}

// At ExitBootServices the firmware takes boot-services memory back: the TSC table,
// made from boot-services pool, is listed as pointing there, and its bytes are gone.
// It is a table for drivers that run during boot, so nothing is flagged.
TEST(TrustBoundary, ReclaimedMemoryIsPoisonedAndWhatPointsThereIsListed) {
  sim::BootRun run = sim::RunBoot(simtest::Toml("[boot]\nevents = [\"ExitBootServices\"]\n"));
  const sim::Platform &p = run.sim->platform();
  const auto *tsc = static_cast<const uint8_t *>(p.FindConfigurationTable(gTscFrequencyTableGuid));
  ASSERT_NE(tsc, nullptr);
  bool listed = false;
  for (const auto &r : p.pointersIntoReclaimed) {
    listed |= r.address == reinterpret_cast<uint64_t>(tsc) && r.what.find("configuration table") == 0;
  }
  EXPECT_TRUE(listed);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(tsc[i], sim::Memory::kReclaimedPoison);
  simtest::ExpectFlagged(p, nullptr);

  sim::BootRun before = sim::RunBoot(simtest::Toml(""));
  EXPECT_TRUE(before.sim->platform().pointersIntoReclaimed.empty());
  EXPECT_NE(*static_cast<const uint8_t *>(before.sim->platform().FindConfigurationTable(gTscFrequencyTableGuid)),
            sim::Memory::kReclaimedPoison);
}

}  // namespace
