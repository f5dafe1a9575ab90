// The S3 peers as judges: the lock box service refusing a message that breaks the
// contract, and the second module and the S3 resume refusing what a faulty driver
// would leave behind. Each case breaks one thing a driver could get wrong.
#include <functional>

#include "Host/Platform/Areas.h"
#include "Host/S3Support/S3Platform.h"
#include "S3Support/S3Fixture.h"
#include "SimTest.h"

namespace {

using sim::Platform;

// A save message as the contract lays it out, for a 16-byte block the service can read.
void WriteSave(uint8_t *m, uint64_t data) {
  std::memcpy(m, &gLockBoxCommunicationGuid, 16);
  const uint64_t messageLength = 48, unanswered = ~uint64_t{0}, length = 16;
  const uint32_t command = 1, dataLength = 48;
  std::memcpy(m + 16, &messageLength, 8);
  std::memcpy(m + 24, &command, 4);
  std::memcpy(m + 28, &dataLength, 4);
  std::memcpy(m + 32, &unanswered, 8);
  std::memcpy(m + 40, &gBootScriptBootTimeLockBoxGuid, 16);
  std::memcpy(m + 56, &data, 8);
  std::memcpy(m + 64, &length, 8);
}

TEST(LockBoxServiceJudge, RefusesWhatBreaksTheMessageContract) {
  struct Case {
    const char *name;
    // Given the region buffer and a local one, prepares the message; returns where it is and its CommSize.
    std::function<std::pair<uint8_t *, UINTN>(uint8_t *region, uint8_t *local, uint64_t data)> send;
    const char *complaint;  // null: none
  };
  const Case cases[] = {
      {"as the contract says", [](uint8_t *r, uint8_t *, uint64_t d) { WriteSave(r, d); return std::pair{r, UINTN{72}}; },
       nullptr},
      {"CommSize too large", [](uint8_t *r, uint8_t *, uint64_t d) { WriteSave(r, d); return std::pair{r, UINTN{80}}; },
       "CommSize 80 for a lock box message of 72 bytes"},
      {"ReturnStatus not preset",
       [](uint8_t *r, uint8_t *, uint64_t d) {
         WriteSave(r, d);
         std::memset(r + 32, 0, 8);
         return std::pair{r, UINTN{72}};
       },
       "not preset"},
      {"region table ignored",
       [](uint8_t *, uint8_t *l, uint64_t d) { WriteSave(l, d); return std::pair{l, UINTN{72}}; },
       "not at the communication region"},
      {"a byte past an earlier message changed",
       [](uint8_t *r, uint8_t *, uint64_t d) {
         WriteSave(r, d);
         r[100] ^= 0xFF;  // past the last message, which the service answered
         return std::pair{r, UINTN{72}};
       },
       "changed byte 100 of the communication buffer"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Simulation sim(sim::DefaultScenario());
    Platform &p = sim.platform();
    void *iface = nullptr;
    ASSERT_EQ(p.protocols.Locate(gEfiSmmCommunicationProtocolGuid, nullptr, &iface), EFI_SUCCESS);
    auto *comm = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL *>(iface);
    auto *region = reinterpret_cast<uint8_t *>(p.Find<sim::S3Platform>()->regions[0].start);
    uint8_t *data = p.Find<sim::S3Platform>()->NewMemory(16);
    uint8_t *local = p.Find<sim::S3Platform>()->NewMemory(128);
    uint64_t returned = 0;
    sim.Run("test", [&] {
      // One answered message first, so that the service knows the buffer past it.
      WriteSave(region, reinterpret_cast<uint64_t>(data));
      std::memcpy(region + 40, &gBootScriptDataLockBoxGuid, 16);
      UINTN size = 72;
      (void)comm->Communicate(comm, region, &size);
      auto [message, commSize] = c.send(region, local, reinterpret_cast<uint64_t>(data));
      (void)comm->Communicate(comm, message, &commSize);
      std::memcpy(&returned, message + 32, 8);
    });
    simtest::ExpectFlagged(p, c.complaint);
    if (c.complaint == nullptr) {
      EXPECT_EQ(returned, EFI_SUCCESS);
    }
  }
}

// A boot up to the point the peers read, then one thing broken as a faulty driver
// would leave it, then the peers at the end of boot.
struct Tamper {
  const char *name;
  std::function<void(Platform &)> apply;
  const char *complaint;
};

void JudgeTampered(const std::string &scenario, const std::vector<std::string> &events, const Tamper &t) {
  SCOPED_TRACE(t.name);
  sim::Simulation sim(simtest::Toml(scenario));
  ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
  s3test::Drive(sim, events);
  simtest::ExpectFlagged(sim.platform(), nullptr);
  t.apply(sim.platform());
  sim.Run("end of boot", [&] { sim::S3EndOfBoot(sim); });
  simtest::ExpectFlagged(sim.platform(), t.complaint);
}

sim::LockBox &BoxOf(Platform &p, const EFI_GUID &guid) { return *const_cast<sim::LockBox *>(s3test::Box(p, guid)); }

TEST(S3ResumeJudge, ReadsTheLockedTableAsAResumeWould) {
  const Tamper cases[] = {
      {"nothing broken", [](Platform &) {}, nullptr},
      {"TableLength moved", [](Platform &p) { s3test::Record(p)->TableLength += 3; }, "the module left"},
      {"not locked", [](Platform &p) { s3test::Record(p)->Locked = 0; }, "not locked after ready-to-lock"},
      {"terminator opcode byte-swapped",
       [](Platform &p) {
         auto &b = BoxOf(p, gBootScriptDataLockBoxGuid).bytes;
         const uint32_t length = s3test::Record(p)->TableLength;
         std::swap(b[length], b[length + 1]);
       },
       "does not end on a terminator record"},
      {"total length without the terminator",
       [](Platform &p) {
         auto &b = BoxOf(p, gBootScriptDataLockBoxGuid).bytes;
         const uint32_t length = s3test::Record(p)->TableLength;
         std::memcpy(b.data() + 5, &length, 4);
       },
       "does not end on a terminator record"},
      {"a script byte changed", [](Platform &p) { BoxOf(p, gBootScriptDataLockBoxGuid).bytes[20] ^= 1; },
       "byte 20 of the saved table"},
      {"data box of the script length only",
       [](Platform &p) { BoxOf(p, gBootScriptDataLockBoxGuid).bytes.resize(s3test::Record(p)->TableLength + 3); },
       "the table's 2 pages are 8192"},
      {"table base not restorable in place",
       [](Platform &p) { BoxOf(p, gBootScriptTableBaseLockBoxGuid).attributes = 0; },
       "gBootScriptTableBaseLockBoxGuid cannot be restored in place"},
      {"table base saved from another field",
       [](Platform &p) { BoxOf(p, gBootScriptTableBaseLockBoxGuid).address += 8; }, "not the 8-byte TableBase field"},
      {"no table base box",
       [](Platform &p) { std::erase_if(p.Find<sim::S3Platform>()->lockBoxes, [](const sim::LockBox &b) { return sim::SameGuid(b.guid, gBootScriptTableBaseLockBoxGuid); }); },
       "no lock box gBootScriptTableBaseLockBoxGuid"},
      {"table restored into memory no longer allocated",
       [](Platform &p) { BoxOf(p, gBootScriptDataLockBoxGuid).address = 0x1000; }, "which is no longer allocated"},
  };
  const std::string scenario = R"(
[boot_script]
table = "AA 00 0D 00 00 00 00 00 00 00 00 00 00  01 00 10 00 80 00 00 00 5A 00 00 00 00 00 00 00"
table_pages = 2
)";
  for (const Tamper &t : cases) JudgeTampered(scenario, {"AppendBootScript", "DxeSmmReadyToLock"}, t);
}

TEST(S3ResumeJudge, ReadsTheBootTimePartAndTheSavedSmmRecord) {
  const Tamper cases[] = {
      {"nothing broken", [](Platform &) {}, nullptr},
      {"saved record not the restored copy",
       [](Platform &p) { BoxOf(p, gBootScriptSmmStateLockBoxGuid).bytes[21] = 0; }, "with RestoredCopy 1"},
      {"SMM copy not marked", [](Platform &p) { BoxOf(p, gBootScriptSmmStateLockBoxGuid).bytes[14] = 0; },
       "with RestoredCopy 1"},
      {"BootTimeLength without the terminator",
       [](Platform &p) { s3test::Record(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS)->BootTimeLength -= 3; },
       "BootTimeLength"},
      {"boot-time part differs", [](Platform &p) { BoxOf(p, gBootScriptBootTimeLockBoxGuid).bytes[0] ^= 1; },
       "not the first BootTimeLength bytes"},
      {"boot-time part without its terminator",
       [](Platform &p) { BoxOf(p, gBootScriptBootTimeLockBoxGuid).bytes.back() = 0; },
       "gBootScriptBootTimeLockBoxGuid does not end on a terminator record"},
      {"boot-time part with no saved table to restore",
       [](Platform &p) { std::erase_if(p.Find<sim::S3Platform>()->lockBoxes, [](const sim::LockBox &b) { return sim::SameGuid(b.guid, gBootScriptDataLockBoxGuid); }); },
       "not the first BootTimeLength bytes"},
      {"table base restored into SMRAM",
       [](Platform &p) {
         BoxOf(p, gBootScriptTableBaseLockBoxGuid).address = s3test::PcdValue(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
       },
       "gBootScriptTableBaseLockBoxGuid is restored in place into SMRAM"},
      {"shared record never locked", [](Platform &p) { s3test::Record(p)->Locked = 0; },
       "not locked after ready-to-lock"},
      {"live record left as the restored copy",
       [](Platform &p) { s3test::Record(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS)->RestoredCopy = 1; },
       "RestoredCopy 1 while live"},
      {"live SMM copy not marked",
       [](Platform &p) { s3test::Record(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS)->IsSmmCopy = 0; },
       "not marked as the SMM copy after SMM ready-to-lock"},
      {"live SMM copy never reached the runtime phase",
       [](Platform &p) { s3test::Record(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS)->RuntimePhase = 0; },
       "did not reach the runtime phase"},
  };
  const std::string scenario = "[smm]\nin_smm = true\n[boot_script]\nstate = \"earlier-module\"\n";
  for (const Tamper &t : cases) {
    JudgeTampered(scenario, {"AppendBootScript", "DxeSmmReadyToLock", "SmmReadyToLock", "SmmLegacyBoot"}, t);
  }
}

// With SMRAM unknown the SMM side has nothing it can check, so it may change nothing.
TEST(S3ResumeJudge, WithSmramUnknownTheSmmSideLeavesEverythingAsItWas) {
  const Tamper cases[] = {
      {"nothing changed", [](Platform &) {}, nullptr},
      {"the published SMM copy written",
       [](Platform &p) { s3test::Record(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS)->IsSmmCopy = 1; },
       "the SMM copy at"},
      {"PcdBootScriptSmmStateAddress replaced",
       [](Platform &p) { p.pcd.Find(gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS)->value += 8; },
       "PcdBootScriptSmmStateAddress changed"},
      {"a lock box saved", [](Platform &p) { p.Find<sim::S3Platform>()->lockBoxes.push_back({gBootScriptDataLockBoxGuid, 0, {}, 0}); },
       "saved from SMM with SMRAM unknown"},
  };
  const std::string scenario =
      "[smm]\nin_smm = true\nsmram_hob = false\n[boot_script]\nstate = \"earlier-module\"\nsmm_state = \"earlier-module\"\n";
  for (const Tamper &t : cases) {
    JudgeTampered(scenario, {"AppendBootScript", "DxeSmmReadyToLock", "SmmReadyToLock", "SmmExitBootServices"}, t);
  }
}

// An SMM copy an earlier module made comes with that module's end-of-boot handlers: the
// driver registers none, so no peer expects it to bring the copy to the runtime phase.
TEST(S3ResumeJudge, AnSmmCopyOfAnEarlierModuleIsNotTheDriversToEndTheBootWith) {
  for (const char *left : {"smm_state = \"earlier-module\"", "smm_state = \"earlier-module-filled\""}) {
    SCOPED_TRACE(left);
    sim::Scenario s = sim::LoadScenarioText(std::string("[smm]\nin_smm = true\n[boot_script]\n") + left +
                                            "\n[boot]\nevents = [\"AppendBootScript\", \"DxeSmmReadyToLock\", "
                                            "\"SmmReadyToLock\", \"SmmExitBootServices\"]\n");
    const sim::BootRun run = sim::RunBoot(s);
    EXPECT_FALSE(run.sim->abort.has_value());
    simtest::ExpectFlagged(run.sim->platform(), nullptr);
  }
}

// A table whose module left no room for the terminator is neither closed nor locked.
TEST(S3ResumeJudge, ATableWithoutRoomForItsTerminatorNeedNotBeLocked) {
  const sim::BootRun run = sim::RunBoot(sim::LoadScenarioText("[boot_script]\ntable_length = 5000\n"));
  EXPECT_FALSE(run.sim->abort.has_value());
  simtest::ExpectFlagged(run.sim->platform(), nullptr);
}

}  // namespace
