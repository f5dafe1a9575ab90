// What driver code may reach across the SMRAM boundary and past the end of the boot
// services, as the platform enforces it.
#include "Guid/TscFrequency.h"
#include "Host/Core/Misuse.h"
#include "SimTest.h"

namespace {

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
       false},
      {"boot service after ExitBootServices: FreePool called by BootScriptOnSmmBootEnd", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sim::AllowedByDesign(sim::MisuseKind::Firmware, c.text) != nullptr, c.allowed) << c.text;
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
