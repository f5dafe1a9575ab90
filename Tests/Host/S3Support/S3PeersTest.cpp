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
  // The header is the 16-byte GUID and the 8-byte message length; the 48 bytes behind it are
  // command, data length, return status, lock box GUID, buffer address and buffer length (4 + 4 +
  // 8 + 16 + 8 + 8). That makes 24 + 48 = 72 bytes, the CommSize a correct sender passes.
  std::memcpy(m, &gLockBoxCommunicationGuid, 16);
  const uint64_t messageLength = 48, unanswered = ~uint64_t{0}, length = 16;
  const uint32_t command = 1, dataLength = 48;
  std::memcpy(m + 16, &messageLength, 8);
  std::memcpy(m + 24, &command, 4);
  std::memcpy(m + 28, &dataLength, 4);
  // All ones cannot be mistaken for EFI_SUCCESS, which is 0, so a message the service never
  // answered does not look like one that succeeded.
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

// Runs the boot, drives the events, applies the tamper and only then lets the peers judge. The
// order matters: the tamper must come after the driver's last write, or the driver could overwrite
// it, and before S3EndOfBoot, which is where the complaint is raised.
void JudgeTampered(const std::string &scenario, const std::vector<std::string> &events, const Tamper &t) {
  SCOPED_TRACE(t.name);
  sim::Simulation sim(simtest::Toml(scenario));
  ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
  s3test::Drive(sim, events);
  // Nothing may be flagged before the tamper, so a complaint further down can only come from the
  // broken field and not from the boot itself.
  simtest::ExpectFlagged(sim.platform(), nullptr);
  t.apply(sim.platform());
  sim.Run("end of boot", [&] { sim::S3EndOfBoot(sim); });
  simtest::ExpectFlagged(sim.platform(), t.complaint);
}

// Gives write access to a saved box, so that a tamper can change what the service holds without
// sending a message. The box must exist: the pointer is dereferenced unchecked.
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
  for (const char *left : {"smm_state = \"earlier-module\"", "smm_state = \"earlier-module-filled\"",
                           // Published by a DXE module, in SMRAM nobody allocated: the PCD was not 0 either.
                           "state = \"earlier-module\"\n[[pcd]]\nspace = \"A1AFF049-FDEB-442A-B320-13AB4CB72BBC\"\n"
                           "token = 0x30001\ntype = \"u64\"\nvalue = 0x7F200000"}) {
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

namespace {

// A request that a real lock box service refuses as the driver's mistake, under either
// policy; the accept-all one answers EFI_SUCCESS but flags the same.
TEST(LockBoxServiceJudge, RefusesASecondSaveAnEmptySaveAndARestoreOfABoxNeverMarked) {
  struct Case {
    const char *name;
    // The requests after one save of the data box from the region buffer.
    std::function<void(const std::function<uint64_t(uint32_t, const EFI_GUID &, uint64_t, uint64_t)> &send, uint64_t data)> then;
    const char *complaint;
  };
  const Case cases[] = {
      {"a save and its set-attributes", [](auto &send, uint64_t) { send(4, gBootScriptDataLockBoxGuid, 1, 0); }, nullptr},
      {"the same box saved again", [](auto &send, uint64_t d) { send(1, gBootScriptDataLockBoxGuid, d, 16); },
       "which the service already holds"},
      {"a save with no buffer", [](auto &send, uint64_t) { send(1, gBootScriptTableBaseLockBoxGuid, 0, 8); },
       "no buffer or zero length"},
      {"a save of zero length", [](auto &send, uint64_t d) { send(1, gBootScriptTableBaseLockBoxGuid, d, 0); },
       "no buffer or zero length"},
      {"a restore in place of a box never marked", [](auto &send, uint64_t) { send(3, gBootScriptDataLockBoxGuid, 0, 0); },
       "never asked to mark LOCK_BOX_RESTORE_IN_PLACE"},
      {"a restore in place after a set-attributes that was refused",
       [](auto &send, uint64_t) {
         send(4, gBootScriptDataLockBoxGuid, 0x80, 0);  // unknown bits: refused, and flagged as such
         send(3, gBootScriptDataLockBoxGuid, 0, 0);
       },
       "unknown attribute bits"},
  };
  for (const char *policy : {"strict", "accept-all"}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(policy) + ": " + c.name);
      sim::Simulation sim(simtest::Toml(std::string("[smm_communication]\nlock_box_service = \"") + policy + "\"\n"));
      Platform &p = sim.platform();
      void *iface = nullptr;
      ASSERT_EQ(p.protocols.Locate(gEfiSmmCommunicationProtocolGuid, nullptr, &iface), EFI_SUCCESS);
      auto *comm = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL *>(iface);
      auto *region = reinterpret_cast<uint8_t *>(p.Find<sim::S3Platform>()->regions[0].start);
      const uint64_t data = reinterpret_cast<uint64_t>(p.Find<sim::S3Platform>()->NewMemory(16));
      auto send = [&](uint32_t command, const EFI_GUID &guid, uint64_t field56, uint64_t length) {
        WriteSave(region, data);
        const uint64_t messageLength = command == 4 ? 40 : 48;
        const auto dataLength = static_cast<uint32_t>(messageLength);
        std::memcpy(region + 16, &messageLength, 8);
        std::memcpy(region + 24, &command, 4);
        std::memcpy(region + 28, &dataLength, 4);
        std::memcpy(region + 40, &guid, 16);
        std::memcpy(region + 56, &field56, 8);
        if (command != 4) std::memcpy(region + 64, &length, 8);
        UINTN size = 24 + messageLength;
        (void)comm->Communicate(comm, region, &size);
        uint64_t status = 0;
        std::memcpy(&status, region + 32, 8);
        return status;
      };
      sim.Run("test", [&] {
        EXPECT_EQ(send(1, gBootScriptDataLockBoxGuid, data, 16), EFI_SUCCESS);
        c.then(send, data);
      });
      simtest::ExpectFlagged(p, c.complaint);
      if (c.complaint != nullptr && std::string(c.complaint).find("unknown attribute") != std::string::npos) {
        for (const sim::Misuse &m : p.misuse) EXPECT_EQ(m.text.find("never asked"), std::string::npos) << m.text;
      }
    }
  }
}

// What was appended after the lock is not the resume's script: the lock boxes hold the
// table as it stood when it was locked, whatever Locked holds when the module appends.
TEST(S3ResumeJudge, JudgesTheLockBoxesByTheTableAsItWasAtTheLock) {
  struct Case {
    const char *name;
    std::string scenario;
    std::vector<std::string> events;
    bool clearLockedBeforeTheLastAppend;
  };
  const std::string smm = "[smm]\nin_smm = true\n[boot_script]\nstate = \"earlier-module\"\ntable = \"AA 00 0D 00 00 00 00 00 00 00\"\n";
  const Case cases[] = {
      {"no table at DXE ready-to-lock, one made after it", "", {"DxeSmmReadyToLock", "AppendBootScript"}, false},
      {"a record appended after DXE ready-to-lock", "", {"AppendBootScript", "DxeSmmReadyToLock", "AppendBootScript"}, false},
      {"a record appended after SMM ready-to-lock", smm,
       {"AppendBootScript", "DxeSmmReadyToLock", "SmmReadyToLock", "AppendBootScript", "SmmLegacyBoot"}, false},
      {"... with Locked read as 0 by the appending module", smm,
       {"AppendBootScript", "DxeSmmReadyToLock", "SmmReadyToLock", "AppendBootScript", "SmmLegacyBoot"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Simulation sim(simtest::Toml(c.scenario));
    ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
    for (size_t i = 0; i < c.events.size(); ++i) {
      const bool lastAppend = c.events[i] == "AppendBootScript" && i + 1 >= c.events.size() - 1 && i > 0;
      BOOT_SCRIPT_TABLE_STATE *r = s3test::Record(sim.platform());
      const uint8_t locked = r->Locked;
      if (c.clearLockedBeforeTheLastAppend && lastAppend) r->Locked = 0;
      ASSERT_EQ(sim.Drive(c.events[i]).outcome, sim::Outcome::Completed) << c.events[i];
      if (c.clearLockedBeforeTheLastAppend && lastAppend) r->Locked = locked;
    }
    sim.Run("end of boot", [&] { sim::S3EndOfBoot(sim); });
    simtest::ExpectFlagged(sim.platform(), nullptr);
    // The boxes are still held to the table of the lock.
    BoxOf(sim.platform(), gBootScriptTableBaseLockBoxGuid).bytes[0] ^= 0x10;
    sim.Run("end of boot", [&] { sim::S3EndOfBoot(sim); });
    simtest::ExpectFlagged(sim.platform(), "when it was locked");
  }
}

// Where the driver put the record it allocated, as the resume and the OS meet it; a
// record an earlier module placed is the platform's.
TEST(S3ResumeJudge, TheRecordTheDriverAllocatedLiesWhereTheResumeReachesIt) {
  struct Case {
    const char *name;
    const char *scenario;
    uint32_t type;
    uint64_t fixedAt;  // 0: anywhere
    const char *complaint;
  };
  const Case cases[] = {
      {"reserved memory, as allocated", "", EfiReservedMemoryType, 0, nullptr},
      {"boot-services data", "", EfiBootServicesData, 0, "which the OS takes back"},
      {"above 4 GiB", "", EfiReservedMemoryType, 0x100100000000ULL, "above 4 GiB"},  // past the sanitizer's shadow
      {"an earlier module's record in boot-services data", "[boot_script]\nstate = \"earlier-module\"\n",
       EfiBootServicesData, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Simulation sim(simtest::Toml(c.scenario));
    ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
    Platform &p = sim.platform();
    uint64_t page = c.fixedAt;
    ASSERT_EQ(p.memory.AllocatePages(c.fixedAt != 0 ? AllocateAddress : AllocateAnyPages, c.type, 1, &page), EFI_SUCCESS);
    std::memcpy(reinterpret_cast<void *>(page), s3test::Record(p), sizeof(BOOT_SCRIPT_TABLE_STATE));
    p.pcd.Find(gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE_ADDRESS)->value = page;
    sim.Run("end of boot", [&] { sim::S3EndOfBoot(sim); });
    simtest::ExpectFlagged(p, c.complaint);
  }
}

// The SMM copy the driver makes is SMM pool of EfiRuntimeServicesData; a driver that
// failed its entry leaves no PCD naming what it freed.
TEST(S3ResumeJudge, TheSmmCopyIsRuntimeDataInSmramAndNoPcdNamesFreedMemory) {
  struct Case {
    const char *name;
    sim::Pool pool;
    uint32_t type;
    bool freeIt;
    const char *complaint;
  };
  const Case cases[] = {
      {"SMM pool of runtime data", sim::Pool::Smram, EfiRuntimeServicesData, false, nullptr},
      {"SMM pool of boot-services data", sim::Pool::Smram, EfiBootServicesData, false, "not EfiRuntimeServicesData"},
      {"boot-services pool", sim::Pool::Boot, EfiRuntimeServicesData, false, "not SMM pool in SMRAM"},
      {"SMM pool freed, its PCD left", sim::Pool::Smram, EfiRuntimeServicesData, true, "freed during"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Simulation sim(sim::DefaultScenario());
    ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
    Platform &p = sim.platform();
    void *copy = nullptr;
    ASSERT_EQ(p.memory.AllocatePool(c.pool, c.type, sizeof(BOOT_SCRIPT_TABLE_STATE), &copy), EFI_SUCCESS);
    std::memset(copy, 0, sizeof(BOOT_SCRIPT_TABLE_STATE));
    if (c.freeIt) {
      ASSERT_EQ(p.memory.FreePool(c.pool, copy), EFI_SUCCESS);
    }
    p.pcd.Find(gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS)->value = reinterpret_cast<uint64_t>(copy);
    sim.Run("end of boot", [&] { sim::S3EndOfBoot(sim); });
    simtest::ExpectFlagged(p, c.complaint);
  }
}

}  // namespace

namespace {

// A module entry that fails after the boot script set-up registered its notifications.
// The finaliser undoes what it can: a record never locked is freed and its PCD reads 0;
// a locked one stays, published, for the table-base box; in SMM the copy and its PCD go.
TEST(S3ResumeJudge, AFailedEntryLeavesOnlyWhatALockBoxStillNeeds) {
  struct Case {
    const char *name;
    std::string scenario;
    bool recordStays;
  };
  const std::string fault = R"(
[[fault]]
service = "InstallProtocolInterface"
call = 1
caller = "DisplayConfigEntryPoint"
)";
  const Case cases[] = {
      {"after the DXE notification was registered",
       fault + R"([boot]
events = ["AppendBootScript", "DxeSmmReadyToLock", "ReadyToBoot", "ExitBootServices"]
)",
       false},
      {"after the set-up locked the record at once",
       "[boot_script]\ndxe_ready_to_lock_installed = true\n" + fault + R"([boot]
events = ["AppendBootScript", "ReadyToBoot", "ExitBootServices"]
)",
       true},
      {"in SMM, after the SMM copy and its notifications",
       "[smm]\nin_smm = true\n[boot_script]\nstate = \"earlier-module\"\n" + fault + R"([boot]
events = ["AppendBootScript", "DxeSmmReadyToLock", "SmmReadyToLock", "SmmExitBootServices"]
)",
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const sim::BootRun run = sim::RunBoot(simtest::Toml(c.scenario));
    ASSERT_TRUE(run.sim->entryStatus.has_value());
    EXPECT_TRUE(EFI_ERROR(*run.sim->entryStatus));
    const Platform &p = run.sim->platform();
    EXPECT_EQ(s3test::PcdValue(p, PCD_BOOT_SCRIPT_STATE_ADDRESS) != 0, c.recordStays);
    EXPECT_EQ(s3test::PcdValue(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS), 0u);
    EXPECT_EQ(s3test::Box(p, gBootScriptBootTimeLockBoxGuid), nullptr);
    EXPECT_EQ(s3test::Box(p, gBootScriptSmmStateLockBoxGuid), nullptr);
    simtest::ExpectFlagged(p, nullptr);
    EXPECT_TRUE(run.leaks.empty());
  }
}

}  // namespace
