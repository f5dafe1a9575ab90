// What driver code may reach across the SMRAM boundary and past the end of the boot
// services, as the platform enforces it.
#include <filesystem>

#include "Guid/TscFrequency.h"
#include "Host/Display/GraphicsDriver.h"
#include "Host/Platform/DriverImage.h"
#include "Library/FlashMapLib.h"
#include "Library/S3SupportLib.h"
#include "Host/Platform/Allowances.h"
#include "Host/Platform/Misuse.h"
#include "S3Support/S3Fixture.h"
#include "SimTest.h"
#include "Tests/DriverGlobals.h"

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

// SMM is locked while the SMM ready-to-lock notifications run: the call-outs of the
// DXE ready-to-lock step there and those of the SMM boot-end handler are flagged, and
// allowed only in the notifications the driver registered those handlers for, and for
// those services, each naming its step. No symbol is needed to tell them apart.
TEST(TrustBoundary, SmmCallOutsAreFlaggedAndAllowedByTheNotificationTheyRunIn) {
  const std::string readyToLock = "the SMM protocol notify function for gEfiSmmReadyToLockProtocolGuid";
  const std::string exitBootServices = "the SMM protocol notify function for gSmmExitBootServicesProtocolGuid";
  const std::string legacyBoot = "the SMM protocol notify function for gSmmLegacyBootProtocolGuid";
  // With a table of this boot, SMM ready-to-lock saves it; without, the end of boot
  // finds the communication protocol first, after ExitBootServices.
  sim::BootRun withTable = sim::RunBoot(simtest::Toml(std::string(kSmmEndOfBoot) + "[boot_script]\nstate = \"earlier-module\"\n"));
  sim::BootRun run = sim::RunBoot(simtest::Toml(kSmmEndOfBoot));
  std::vector<sim::Misuse> flagged = withTable.sim->platform().misuse;
  flagged.insert(flagged.end(), run.sim->platform().misuse.begin(), run.sim->platform().misuse.end());
  bool inReadyToLock = false, callOut = false, afterExit = false;
  for (const sim::Misuse &m : flagged) {
    EXPECT_NE(m.allowedBecause, nullptr) << m.text;
    EXPECT_NE(m.prescribedBy, nullptr) << m.text;
    const bool communicate = m.id == sim::MisuseId::SmmCallOut && m.subject.service == "SmmCommunication.Communicate";
    inReadyToLock |= communicate && m.subject.by == readyToLock;
    callOut |= communicate && m.subject.by == exitBootServices;
    afterExit |= m.id == sim::MisuseId::BootServiceAfterExit && m.subject.service == "LocateProtocol";
  }
  EXPECT_TRUE(inReadyToLock);
  EXPECT_TRUE(callOut);
  EXPECT_TRUE(afterExit);
  using sim::MisuseId;
  const struct {
    MisuseId id;
    const char *service;
    std::string by;
    bool allowed;
  } cases[] = {
      {MisuseId::SmmCallOut, "LocateProtocol", exitBootServices, true},
      {MisuseId::SmmCallOut, "SmmCommunication.Communicate", legacyBoot, true},
      {MisuseId::SmmCallOut, "AllocatePool", exitBootServices, false},
      {MisuseId::SmmCallOut, "LocateProtocol", readyToLock, true},
      {MisuseId::SmmCallOut, "AllocatePool", readyToLock, false},
      {MisuseId::SmmCallOut, "LocateProtocol", "the SMM protocol notify function for gEfiDxeSmmReadyToLockProtocolGuid",
       false},
      {MisuseId::SmmCallOut, "LocateProtocol", "the event notify function for gEfiDxeSmmReadyToLockProtocolGuid", false},
      // Legacy boot after ExitBootServices runs the same end of boot when its handler is the first.
      {MisuseId::BootServiceAfterExit, "LocateProtocol", legacyBoot, true},
      {MisuseId::BootServiceAfterExit, "FreePool", exitBootServices, false},
      // Allowed as a call-out, not after ExitBootServices.
      {MisuseId::BootServiceAfterExit, "SmmCommunication.Communicate", exitBootServices, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sim::AllowedByDesign(c.id, {.service = c.service, .by = c.by}) != nullptr, c.allowed)
        << sim::MisuseName(c.id) << " " << c.service << " by " << c.by;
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

// SMM code writes in SMRAM only what it owns: its SMM pool and a copy shared with it
// while empty. A table its record names elsewhere in SMRAM is someone else's: the
// close is flagged naming the address and what lies there, in both builds, and the
// boot goes on.
TEST(TrustBoundary, SmmWritesIntoSmramTheDriverDoesNotOwnAreFlagged) {
  enum Target { kUnallocated, kSmmCopy };
  const struct {
    const char *what, *smmState;
    Target target;
    const char *flagged;  // null: allowed
  } cases[] = {
      {"SMRAM no module allocated", "none", kUnallocated, "SMRAM the platform reserved, allocated to no module"},
      {"an earlier module's filled copy", "earlier-module-filled", kSmmCopy, "the SMM copy of an earlier SMM module"},
      {"an earlier module's empty copy, shared", "earlier-module", kSmmCopy, nullptr},
      {"the driver's own SMM pool", "none", kSmmCopy, nullptr},
  };
  for (const std::string &image : Images()) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(image.empty() ? "host build: " : "shipped image: ") + c.what);
      sim::Simulation sim(OnImage(std::string("[smm]\nin_smm = true\n[boot_script]\nstate = \"earlier-module\"\n"
                                              "smm_state = \"") + c.smmState + "\"\n", image));
      ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
      s3test::Drive(sim, {"DxeSmmReadyToLock"});
      sim::Platform &p = sim.platform();
      const sim::SmramRange &tseg = p.memory.Smram()[0];
      const uint64_t target = c.target == kUnallocated ? tseg.base + tseg.size - EFI_PAGE_SIZE
                                                       : s3test::PcdValue(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
      ASSERT_TRUE(p.memory.InSmram(target, sizeof(BOOT_SCRIPT_TABLE_STATE)));
      BOOT_SCRIPT_TABLE_STATE *r = s3test::Record(p);
      r->TableBase = target;
      r->TableLength = 0;
      r->TablePages = 1;
      r->Locked = 0;
      sim.Run("ready-to-lock", [&] {
        sim::CallDriver(DRIVER_FN(sim.image(), BootScriptOnDxeSmmReadyToLock), nullptr, nullptr);
      });
      ASSERT_FALSE(sim.abort) << sim.abort->detail;
      EXPECT_EQ(reinterpret_cast<const uint8_t *>(target)[0], 0xFF) << "the write went on";
      if (c.flagged == nullptr) {
        simtest::ExpectFlagged(p, nullptr);
        continue;
      }
      const std::string text = "SMM write into SMRAM the driver does not own at ";
      bool named = false;
      for (const sim::Misuse &m : p.misuse) {
        if (m.id != sim::MisuseId::SmmWriteForeignSmram) continue;
        ASSERT_EQ(m.text.rfind(text, 0), 0u) << m.text;
        const uint64_t at = std::stoull(m.text.substr(text.size()), nullptr, 16);
        EXPECT_TRUE(at >= target && at < target + 9) << m.text;
        EXPECT_NE(m.text.find(std::string("(") + c.flagged + ") by "), std::string::npos) << m.text;
        EXPECT_EQ(m.allowedBecause, nullptr) << m.text;
        named = true;
      }
      EXPECT_TRUE(named);
    }
  }
}

// In SMM the image lies in SMRAM: DXE code calling into it is flagged naming the
// function. The configuration protocol's members are installed there by design and
// allowed as the members the graphics driver calls; a DXE event notification the
// image does not create in SMM is not.
// Outside SMM nothing is flagged.
TEST(TrustBoundary, DxeCodeCallingIntoTheSmmImageIsFlagged) {
  for (const std::string &image : Images()) {
    SCOPED_TRACE(image.empty() ? "host build" : image);
    for (const bool smm : {true, false}) {
      sim::Simulation sim(OnImage(smm ? "[smm]\nin_smm = true\n" : "", image));
      ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
      sim::Platform &p = sim.platform();
      (void)sim::Query(sim, p.Part<sim::DisplayState>().controllers.front().handle, 2, p.Part<sim::DisplayState>().controllers.front().name);
      EFI_EVENT event = nullptr;
      ASSERT_EQ(p.events.Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DRIVER_FN(sim.image(), OnExitBootServices), nullptr,
                                nullptr, &event, "test"),
                EFI_SUCCESS);
      sim.Run("event", [&] { (void)p.events.Signal(event); });
      if (!smm) {
        simtest::ExpectFlagged(p, nullptr);
        continue;
      }
      bool query = false, notification = false;
      for (const sim::Misuse &m : p.misuse) {
        if (m.id != sim::MisuseId::DxeCallsSmmImage) continue;
        if (m.subject.by == "EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL.Query") {
          query = true;
          EXPECT_EQ(m.text, "DXE code calls PlatformToDriverQuery in the SMM image, inside SMRAM");
          EXPECT_NE(m.allowedBecause, nullptr);
        }
        // An event of no group nor protocol: no notification the driver is known to make.
        if (m.subject.by == "the event notify function") {
          EXPECT_EQ(m.text, "DXE code calls OnExitBootServices in the SMM image, inside SMRAM");
          notification = true;
          EXPECT_EQ(m.allowedBecause, nullptr);
        }
      }
      EXPECT_TRUE(query);
      EXPECT_TRUE(notification);
    }
  }
}

// A crash inside an SMM notification is the boot's outcome, naming the address the
// driver's code touched (also under AddressSanitizer, which faults on the address's
// shadow first), and the crashed boot leaves nothing of the simulator's behind.
TEST(TrustBoundary, CrashInsideAnSmmNotificationNamesTheDriversAddress) {
  constexpr uint64_t kWild = 0x80000000;  // mapped by nothing; its shadow is no shadow either
  for (const std::string &image : Images()) {
    SCOPED_TRACE(image.empty() ? "host build" : image);
    sim::Simulation sim(OnImage("[smm]\nin_smm = true\n[boot_script]\nstate = \"earlier-module\"\n", image));
    ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
    *DriverGlobal<BOOT_SCRIPT_TABLE_STATE *>(sim.image(), "mBootScriptSmmState") = reinterpret_cast<BOOT_SCRIPT_TABLE_STATE *>(kWild);
    EXPECT_EQ(sim.Drive("SmmReadyToLock").outcome, sim::Outcome::Crashed);
    ASSERT_TRUE(sim.abort.has_value());
    EXPECT_NE(sim.abort->detail.find("at address " + sim::Hex(kWild)), std::string::npos) << sim.abort->detail;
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
