// What the S3 support trusts: the shared record that code outside SMM can change while
// the SMM side works, the record's fields as an earlier module left them, a lock box
// service that refuses nothing, and a PCD that refuses a write.
#include <sstream>

#include "Host/Report/Report.h"
#include "Host/S3Support/S3Platform.h"
#include "S3Support/S3Fixture.h"
#include "SimTest.h"

namespace {

using s3test::Box;
using simtest::Toml;

constexpr const char *kSmm = R"(
[smm]
in_smm = true
[boot_script]
state = "earlier-module"
[boot]
events = ["AppendBootScript", "DxeSmmReadyToLock", "SmmReadyToLock", "SmmExitBootServices"]
)";

// While SMM ready-to-lock runs, after the snapshot was checked: the SMM side closes and
// saves the table it checked, whatever the shared record says by then.
TEST(SmmSnapshot, ASharedRecordChangedAfterTheCheckChangesNothingTheDriverSaves) {
  const sim::BootRun clean = sim::RunBoot(Toml(kSmm));
  const sim::LockBox *cleanData = Box(clean.sim->platform(), gBootScriptDataLockBoxGuid);
  const sim::LockBox *cleanBootTime = Box(clean.sim->platform(), gBootScriptBootTimeLockBoxGuid);
  ASSERT_NE(cleanData, nullptr);
  ASSERT_NE(cleanBootTime, nullptr);
  struct Case {
    const char *name;
    uint64_t offset;
    std::vector<uint8_t> bytes;  // empty: the first byte of SMRAM as TableBase
  };
  const Case cases[] = {
      {"TableLength 0", 8, {0, 0, 0, 0}},
      {"TableLength past its pages", 8, {0xF0, 0xFF, 0xFF, 0xFF}},
      {"TablePages 0", 12, {0, 0}},
      {"TableBase in SMRAM", 0, {}},
      {"Locked", 20, {1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Scenario s = Toml(kSmm);
    sim::TamperSpec t;
    t.target = "boot_script.record";
    t.offset = c.offset;
    t.bytes = c.bytes;
    t.service = "LocateProtocol";
    t.caller = "BootScriptOnSmmReadyToLock";
    s.tampers.push_back(t);
    const sim::BootRun run = sim::RunBoot(s, [&](sim::Simulation &sim) {
      if (!c.bytes.empty()) return;
      const uint64_t smram = sim.platform().memory.Smram().front().base;
      sim.platform().tampers[0].bytes.assign(reinterpret_cast<const uint8_t *>(&smram),
                                             reinterpret_cast<const uint8_t *>(&smram) + 8);
    });
    const sim::Platform &p = run.sim->platform();
    ASSERT_TRUE(p.tamperRecords[0].applied);
    simtest::ExpectFlagged(p, nullptr);
    const sim::LockBox *data = Box(p, gBootScriptDataLockBoxGuid);
    const sim::LockBox *bootTime = Box(p, gBootScriptBootTimeLockBoxGuid);
    ASSERT_NE(data, nullptr);
    ASSERT_NE(bootTime, nullptr);
    EXPECT_EQ(data->bytes, cleanData->bytes);
    EXPECT_EQ(bootTime->bytes, cleanBootTime->bytes);
    EXPECT_EQ(s3test::Record(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS)->TableLength, 24u);
  }
}

// The buffer is looked up once: a region table rewritten later does not move the
// messages the SMM side sends at the end of boot.
TEST(SmmSnapshot, ARegionTableChangedAfterTheFirstRequestIsNotReadAgain) {
  const sim::BootRun run = sim::RunBoot(Toml(std::string(kSmm) + R"(
[[tamper]]
target = "smm_communication.region_table"
offset = 16
bytes = "04 00 00 00"
after = "SmmReadyToLock"
)"));
  const sim::Platform &p = run.sim->platform();
  ASSERT_TRUE(p.tamperRecords[0].applied);
  const auto saves = s3test::MessagesFor(p, gBootScriptSmmStateLockBoxGuid, 1);
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].location, "region 0");
  simtest::ExpectFlagged(p, nullptr);
}

// The usual order: the DXE side locked the record, so the SMM side's first request
// comes at SMM exit-boot-services, after the OS loader rewrote the region table to
// point into SMRAM. The buffer was taken at start-up: no message moves.
TEST(SmmSnapshot, ARegionTableRewrittenBeforeTheFirstRequestMovesNoMessage) {
  for (const uint64_t fromSmram : {uint64_t{0}, uint64_t{0x100000}}) {
    SCOPED_TRACE(fromSmram);
    const sim::BootRun run = sim::RunBoot(Toml(R"(
[smm]
in_smm = true
[boot_script]
state = "earlier-module"
[boot_script.record]
locked = 1
[[tamper]]
target = "smm_communication.region_table"
offset = 24
bytes = "00"
after = "ExitBootServices"
[boot]
events = ["AppendBootScript", "DxeSmmReadyToLock", "SmmReadyToLock", "ExitBootServices", "SmmExitBootServices"]
)"),
                                          [&](sim::Simulation &sim) {
                                            const uint64_t at = sim.platform().memory.Smram().front().base + fromSmram;
                                            auto &bytes = sim.platform().tampers[0].bytes;
                                            bytes.assign(reinterpret_cast<const uint8_t *>(&at),
                                                         reinterpret_cast<const uint8_t *>(&at) + 8);
                                          });
    const sim::Platform &p = run.sim->platform();
    ASSERT_TRUE(p.tamperRecords[0].applied);
    ASSERT_FALSE(p.Find<sim::S3Platform>()->messages.empty());
    for (const sim::LockBoxMessage &m : p.Find<sim::S3Platform>()->messages) EXPECT_EQ(m.location, "region 0");
    ASSERT_NE(Box(p, gBootScriptSmmStateLockBoxGuid), nullptr);
    simtest::ExpectFlagged(p, nullptr);
  }
}

// A table the memory map does not describe as system memory, here in the FCH's
// register block: nothing is written there, and nothing of it saved.
TEST(SmmSnapshot, ATableInADeviceWindowIsNeitherClosedNorSaved) {
  const sim::BootRun run =
      sim::RunBoot(sim::LoadScenarioFile(simtest::SourcePath("Examples/s3-smm-table-in-device-window.toml")));
  const sim::Platform &p = run.sim->platform();
  ASSERT_FALSE(run.sim->abort.has_value()) << run.sim->abort->detail;
  EXPECT_EQ(Box(p, gBootScriptDataLockBoxGuid), nullptr);
  EXPECT_EQ(Box(p, gBootScriptBootTimeLockBoxGuid), nullptr);
  EXPECT_EQ(s3test::Record(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS)->TableBase, 0u);
  simtest::ExpectFlagged(p, nullptr);
}

// The earlier module's record fields, as the SMM side meets them at SMM ready-to-lock.
TEST(EarlierRecord, TheSmmSideActsOnlyOnATableOutsideSmramThatNobodyLocked) {
  struct Case {
    const char *name;
    const char *record;
    bool dataSaved;       // the table closed and saved at SMM ready-to-lock
    bool bootTimeSaved;   // the boot-time part saved at the end of boot
    const char *complaint;
  };
  const Case cases[] = {
      // The SMM data there stays as it was: the S3 peers would say so.
      {"TableBase in SMRAM", "table_base = \"smram\"\ntable_length = 24\n", false, false, nullptr},
      // Another module locked it: the driver saves no second copy, and at the end of
      // boot, with no table of its own to restore, saves no boot-time part.
      {"Locked", "locked = 1\n", false, false, nullptr},
      // Not the SMM copy's to take: it takes only the table the snapshot was checked
      // for, and the end of boot saves the boot-time part.
      {"RuntimePhase", "runtime_phase = 1\n", true, true, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const sim::BootRun run = sim::RunBoot(Toml(std::string(kSmm) + "[boot_script.record]\n" + c.record));
    const sim::Platform &p = run.sim->platform();
    EXPECT_EQ(Box(p, gBootScriptDataLockBoxGuid) != nullptr, c.dataSaved);
    EXPECT_EQ(Box(p, gBootScriptBootTimeLockBoxGuid) != nullptr, c.bootTimeSaved);
    simtest::ExpectFlagged(p, c.complaint);
  }
}

TEST(EarlierRecord, KeysAreCheckedNamingTheKey) {
  const std::pair<const char *, const char *> cases[] = {
      {"[boot_script]\n[boot_script.record]\nlocked = 1\n", "key `boot_script.record`: the record's fields need"},
      {"[boot_script]\nstate = \"earlier-module\"\n[boot_script.record]\ntable_base = \"dram\"\n",
       "key `boot_script.record.table_base`: expected an address or \"smram\""},
      {"[boot_script]\nstate = \"earlier-module\"\n[boot_script.record]\nlocked = 256\n", "boot_script.record.locked"},
      {"[boot_script]\nstate = \"earlier-module\"\n[boot_script.record]\ntable_base = \"smram\"\ntable_pages = 0\n",
       "key `boot_script.record.table_pages`: a table in SMRAM takes at least one page"},
      {"[smm_communication]\nlock_box_service = \"lenient\"\n",
       "key `smm_communication.lock_box_service`: expected \"strict\" or \"accept-all\""},
      {"[[pcd]]\nspace = \"A1AFF049-FDEB-442A-B320-13AB4CB72BBC\"\ntoken = 1\nstatus = \"EFI_NOPE\"\n", "pcd[0].status"},
  };
  for (const auto &[text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      (void)Toml(text);
      ADD_FAILURE() << "accepted";
    } catch (const sim::ScenarioError &e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

// Without a table the driver sends no save of it (it checks the buffer itself), but it
// still asks to mark that lock box: the strict service refuses, accept-all says it would.
TEST(AcceptAllLockBoxService, ShowsWhatOnlyTheStrictServiceRefused) {
  for (const char *policy : {"strict", "accept-all"}) {
    SCOPED_TRACE(policy);
    const sim::BootRun run = sim::RunBoot(Toml(std::string("[smm_communication]\nlock_box_service = \"") + policy +
                                               "\"\n[boot]\nevents = [\"DxeSmmReadyToLock\"]\n"));
    const sim::Platform &p = run.sim->platform();
    EXPECT_TRUE(s3test::MessagesFor(p, gBootScriptDataLockBoxGuid, 1).empty());
    const auto marks = s3test::MessagesFor(p, gBootScriptDataLockBoxGuid, 4);
    ASSERT_EQ(marks.size(), 1u);
    const bool acceptAll = std::string(policy) == "accept-all";
    EXPECT_EQ(marks[0].returnStatus, acceptAll ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ(marks[0].strictStatus.has_value(), acceptAll);
    std::ostringstream text;
    sim::ReportText(run, false, text);
    EXPECT_EQ(text.str().find("accepted, the strict service answers EFI_NOT_FOUND (no such lock box)") != std::string::npos,
              acceptAll);
    simtest::ExpectFlagged(p, nullptr);
  }
}

// The driver's record page is freed when its address cannot be published.
TEST(PcdStatus, AWriteRefusedByTheTokenLeavesNoRecord) {
  const sim::BootRun run = sim::RunBoot(Toml(R"(
[[pcd]]
space = "A1AFF049-FDEB-442A-B320-13AB4CB72BBC"
token = 0x30000
status = "EFI_WRITE_PROTECTED"
[boot]
events = ["AppendBootScript", "DxeSmmReadyToLock"]
)"));
  const sim::Platform &p = run.sim->platform();
  EXPECT_EQ(s3test::PcdValue(p, PCD_BOOT_SCRIPT_STATE_ADDRESS), 0u);
  EXPECT_EQ(simtest::Calls(p, "FreePages"), simtest::Calls(p, "AllocatePages"));
  EXPECT_TRUE(p.Find<sim::S3Platform>()->lockBoxes.empty());
  EXPECT_TRUE(run.leaks.empty());
  simtest::ExpectFlagged(p, nullptr);
}

}  // namespace
