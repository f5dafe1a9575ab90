// The boot script state record as the modules sharing it see it: created and
// published, closed and saved at DXE SMM ready-to-lock, switched to the SMM copy and
// frozen at the end of boot, and withdrawn after a failed module entry.
#include "Guid/EventGroup.h"
#include "Host/S3Support/S3Platform.h"
#include "Library/Memory.h"
#include "Library/S3SupportLib.h"
#include "S3Fixture.h"
#include "SimTest.h"
#include "Host/FlashMap/Scenario.h"
#include "Host/S3Support/Scenario.h"

namespace {

using s3test::Box;
using s3test::Drive;
using s3test::MessagesFor;
using s3test::PcdValue;
using s3test::Record;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(0x10 + i);
  return v;
}

size_t DxeReadyToLockRegistrations(const sim::Platform &p) {
  size_t n = 0;
  for (const auto &r : p.protocols.Registrations()) n += sim::SameGuid(r->guid, gEfiDxeSmmReadyToLockProtocolGuid);
  return n;
}

TEST(BootScript, ClosingA100ByteTableWritesTheTerminatorAndTotalLength) {
  struct Case {
    const char *what;
    uint32_t tableLength;
    bool closed;
  };
  const Case cases[] = {
      {"100-byte table", 100, true},
      {"terminator just fits", 4093, true},
      {"no room left for the terminator", 4094, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::Scenario s = sim::DefaultScenario();
    s.Part<sim::S3Spec>().table = Pattern(100);
    s.Part<sim::S3Spec>().tableLength = c.tableLength;
    s.Part<sim::S3Spec>().tablePages = 1;
    sim::Simulation sim(s);
    sim.Start();
    Drive(sim, {"AppendBootScript", "DxeSmmReadyToLock"});
    const BOOT_SCRIPT_TABLE_STATE *r = Record(sim.platform());
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->TableBase, 0u);
    const auto *table = reinterpret_cast<const uint8_t *>(r->TableBase);
    EXPECT_EQ(r->TableLength, c.tableLength) << "TableLength is left as it was";
    // A table that cannot be closed is neither locked nor saved: restored in place at
    // resume, it would run whatever follows its last record.
    EXPECT_EQ(r->Locked, c.closed ? 1 : 0);
    if (!c.closed) {
      EXPECT_EQ(ReadLe32(table + 5), ReadLe32(Pattern(100).data() + 5)) << "header untouched";
      EXPECT_TRUE(sim.platform().Find<sim::S3Platform>()->messages.empty());
      EXPECT_TRUE(sim.platform().Find<sim::S3Platform>()->lockBoxes.empty());
      continue;
    }
    EXPECT_EQ(table[c.tableLength], 0xFF);
    EXPECT_EQ(table[c.tableLength + 1], 0x00);
    EXPECT_EQ(table[c.tableLength + 2], 0x03);
    EXPECT_EQ(ReadLe32(table + 5), c.tableLength + 3);
    // The saved table is the whole allocation as it was at lock time.
    const sim::LockBox *data = Box(sim.platform(), gBootScriptDataLockBoxGuid);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->bytes.size(), 4096u);
    EXPECT_EQ(0, std::memcmp(data->bytes.data(), table, 4096));
    const sim::LockBox *base = Box(sim.platform(), gBootScriptTableBaseLockBoxGuid);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->address, reinterpret_cast<uint64_t>(&r->TableBase));
    EXPECT_EQ(ReadLe64(base->bytes.data()), r->TableBase);
    EXPECT_EQ(data->attributes & base->attributes & LOCK_BOX_RESTORE_IN_PLACE, LOCK_BOX_RESTORE_IN_PLACE);
  }
}

TEST(BootScript, DxeReadyToLockClosesAndSavesOnce) {
  sim::Simulation sim(sim::DefaultScenario());
  sim.Start();
  const BOOT_SCRIPT_TABLE_STATE *r = Record(sim.platform());
  ASSERT_NE(r, nullptr) << "the driver published its record";
  EXPECT_LT(reinterpret_cast<uint64_t>(r), 0x100000000ULL);
  const sim::Allocation *page = sim.platform().memory.Find(reinterpret_cast<uint64_t>(r));
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->memoryType, static_cast<uint32_t>(EfiReservedMemoryType));
  EXPECT_EQ(r->Locked, 0) << "the notification ran at registration while the protocol was absent";
  EXPECT_TRUE(sim.platform().Find<sim::S3Platform>()->messages.empty());

  Drive(sim, {"AppendBootScript", "DxeSmmReadyToLock"});
  EXPECT_EQ(r->Locked, 1);
  EXPECT_EQ(sim.platform().Find<sim::S3Platform>()->messages.size(), 4u);
  // A record appended later overwrites the terminator; a second signal saves nothing.
  Drive(sim, {"AppendBootScript", "DxeSmmReadyToLock"});
  EXPECT_EQ(sim.platform().Find<sim::S3Platform>()->messages.size(), 4u);
  EXPECT_EQ(r->TableLength, 2 * sim.scenario().Part<sim::S3Spec>().table.size());
  EXPECT_TRUE(sim.Leaks().empty());
}

TEST(BootScript, RecordCreatedAfterReadyToLockIsClosedAtOnce) {
  sim::Simulation sim(sim::DefaultScenario());
  sim.platform().InstallComponentProtocol(gEfiDxeSmmReadyToLockProtocolGuid, nullptr, "dxe core");
  sim.Start();
  const BOOT_SCRIPT_TABLE_STATE *r = Record(sim.platform());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Locked, 1);
  // No table yet: the save of the table is refused before sending, its address 0 is saved.
  EXPECT_TRUE(MessagesFor(sim.platform(), gBootScriptDataLockBoxGuid, LOCK_BOX_CMD_SAVE).empty());
  const sim::LockBox *base = Box(sim.platform(), gBootScriptTableBaseLockBoxGuid);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->bytes, std::vector<uint8_t>(8, 0));
}

TEST(BootScript, SecondModuleFindsTheRecordThroughThePcd) {
  sim::Scenario s = sim::DefaultScenario();
  s.Part<sim::S3Spec>().stateByEarlierModule = true;
  sim::Simulation sim(s);
  const uint64_t earlier = PcdValue(sim.platform(), PCD_BOOT_SCRIPT_STATE_ADDRESS);
  ASSERT_NE(earlier, 0u);
  sim.Start();
  EXPECT_EQ(PcdValue(sim.platform(), PCD_BOOT_SCRIPT_STATE_ADDRESS), earlier);
  EXPECT_FALSE(s3test::CallMade(sim.platform(), "AllocatePages"));
  EXPECT_EQ(DxeReadyToLockRegistrations(sim.platform()), 1u) << "only the S3 save library's";
  Drive(sim, {"AppendBootScript", "DxeSmmReadyToLock"});
  EXPECT_EQ(Record(sim.platform())->Locked, 0) << "the module that made the record closes it";
  EXPECT_NE(Record(sim.platform())->TableBase, 0u) << "the appending module found it";
}

TEST(BootScript, InSmmTheBootTimeScriptIsSavedOnceAtTheEndOfBoot) {
  const std::vector<std::string> orders[] = {{"SmmExitBootServices", "SmmLegacyBoot"},
                                             {"SmmLegacyBoot", "SmmExitBootServices"}};
  for (const auto &order : orders) {
    SCOPED_TRACE(order[0]);
    sim::Scenario s = sim::DefaultScenario();
    s.inSmm = true;
    s.Part<sim::S3Spec>().stateByEarlierModule = true;
    sim::Simulation sim(s);
    sim.Start();
    sim::Platform &p = sim.platform();
    BOOT_SCRIPT_TABLE_STATE *smm = Record(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
    ASSERT_NE(smm, nullptr) << "the driver made the SMM copy";
    const sim::Allocation *pool = p.memory.Find(reinterpret_cast<uint64_t>(smm));
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->pool, sim::Pool::Smram);

    EXPECT_TRUE(p.memory.InSmram(reinterpret_cast<uint64_t>(smm), sizeof *smm));

    Drive(sim, {"AppendBootScript", "DxeSmmReadyToLock", "SmmReadyToLock"});
    const BOOT_SCRIPT_TABLE_STATE *live = Record(p);
    EXPECT_EQ(live->Locked, 1) << "the shared record is the one locked";
    EXPECT_EQ(smm->Locked, 1);
    EXPECT_EQ(smm->IsSmmCopy, 1);
    EXPECT_EQ(smm->TableBase, live->TableBase);
    const sim::LockBox *base = Box(p, gBootScriptTableBaseLockBoxGuid);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->address, reinterpret_cast<uint64_t>(&live->TableBase)) << "restored outside SMRAM, where peers read it";
    EXPECT_EQ(ReadLe64(base->bytes.data()), live->TableBase);
    // Whatever touches the table after the lock is undone by the restore at boot end.
    auto *table = reinterpret_cast<uint8_t *>(live->TableBase);
    const std::vector<uint8_t> locked(table, table + 4096);
    table[1] ^= 0xFF;

    Drive(sim, order);
    EXPECT_EQ(0, std::memcmp(table, locked.data(), locked.size()));
    EXPECT_EQ(smm->RuntimePhase, 1);
    EXPECT_EQ(smm->BootTimeLength, smm->TableLength + 3);
    EXPECT_EQ(smm->RestoredCopy, 0);
    EXPECT_EQ(live->RuntimePhase, 0) << "the SMM copy took over";
    EXPECT_EQ(MessagesFor(p, gBootScriptBootTimeLockBoxGuid, LOCK_BOX_CMD_SAVE).size(), 1u);
    EXPECT_EQ(MessagesFor(p, gBootScriptSmmStateLockBoxGuid, LOCK_BOX_CMD_SAVE).size(), 1u);
    const sim::LockBox *bootTime = Box(p, gBootScriptBootTimeLockBoxGuid);
    ASSERT_NE(bootTime, nullptr);
    EXPECT_EQ(bootTime->bytes, std::vector<uint8_t>(locked.begin(), locked.begin() + smm->BootTimeLength));
    EXPECT_EQ(bootTime->attributes, 0u);
    const sim::LockBox *state = Box(p, gBootScriptSmmStateLockBoxGuid);
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(state->bytes.size(), 24u);
    EXPECT_EQ(state->bytes[offsetof(BOOT_SCRIPT_TABLE_STATE, RestoredCopy)], 1);
    EXPECT_EQ(state->bytes[offsetof(BOOT_SCRIPT_TABLE_STATE, RuntimePhase)], 1);
    EXPECT_EQ(state->attributes, LOCK_BOX_RESTORE_IN_PLACE);
    EXPECT_TRUE(sim.Leaks().empty());
  }
}

// The boot-time part is the closed table; a table whose pages cannot hold its
// terminator was never closed, and the save would read past its pages.
TEST(BootScript, AtTheEndOfBootATableWithoutRoomForItsTerminatorIsNotSaved) {
  struct Case {
    uint32_t tableLength;
    bool saved;
  };
  for (const Case c : {Case{4093, true}, Case{4094, false}, Case{5000, false}}) {
    SCOPED_TRACE(c.tableLength);
    sim::Scenario s = sim::DefaultScenario();
    s.inSmm = true;
    s.Part<sim::S3Spec>().stateByEarlierModule = true;
    s.Part<sim::S3Spec>().table = Pattern(100);
    s.Part<sim::S3Spec>().tableLength = c.tableLength;
    s.Part<sim::S3Spec>().tablePages = 1;
    sim::Simulation sim(s);
    sim.Start();
    Drive(sim, {"AppendBootScript", "DxeSmmReadyToLock", "SmmReadyToLock", "SmmExitBootServices"});
    const sim::Platform &p = sim.platform();
    const BOOT_SCRIPT_TABLE_STATE *smm = Record(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
    ASSERT_NE(smm, nullptr);
    EXPECT_EQ(smm->RuntimePhase, 1);
    EXPECT_EQ(MessagesFor(p, gBootScriptBootTimeLockBoxGuid, LOCK_BOX_CMD_SAVE).size(), c.saved ? 1u : 0u);
    const sim::LockBox *bootTime = Box(p, gBootScriptBootTimeLockBoxGuid);
    EXPECT_EQ(bootTime != nullptr, c.saved);
    if (bootTime != nullptr) {
      EXPECT_EQ(bootTime->bytes.size(), 4096u);
    }
    EXPECT_NE(Box(p, gBootScriptSmmStateLockBoxGuid), nullptr) << "the state record is saved either way";
  }
}

TEST(BootScript, FailedAllocationsPublishNothing) {
  struct Case {
    const char *what;
    bool inSmm;
    const char *service;
    uint64_t token;
  };
  const Case cases[] = {
      {"page for the record", false, "AllocatePages", PCD_BOOT_SCRIPT_STATE_ADDRESS},
      {"SMRAM pool for the SMM copy", true, "SmmAllocatePool", PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS},
      {"publishing the record", false, "Pcd.Set64", PCD_BOOT_SCRIPT_STATE_ADDRESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::Scenario s = sim::DefaultScenario();
    s.Part<sim::FlashSpec>().present = false;  // the flash region service waits in SMM with a notification of its own
    s.inSmm = c.inSmm;
    s.Part<sim::S3Spec>().stateByEarlierModule = c.inSmm;
    s.faults.push_back({c.service, 1, EFI_OUT_OF_RESOURCES});
    sim::Simulation sim(s);
    ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
    EXPECT_EQ(*sim.entryStatus, EFI_SUCCESS);
    EXPECT_EQ(PcdValue(sim.platform(), c.token), 0u);
    EXPECT_EQ(sim.platform().smmProtocols.RegistrationCount(), 0u);
    EXPECT_EQ(DxeReadyToLockRegistrations(sim.platform()), 1u) << "only the S3 save library's";
    EXPECT_TRUE(simtest::LiveUnpublished(sim.platform()).empty());
    Drive(sim, {"DxeSmmReadyToLock", "SmmReadyToLock", "SmmLegacyBoot"});
  }
}

TEST(BootScript, FinalisersFreeOnlyWhatTheDriverAllocated) {
  struct Case {
    const char *what;
    bool inSmm, earlierRecord, earlierSmmCopy;
  };
  const Case cases[] = {
      {"record made by the driver", false, false, false},
      {"record made by an earlier module", false, true, false},
      {"SMM copy made by the driver", true, true, false},
      {"SMM copy made by an earlier module", true, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::Scenario s = sim::DefaultScenario();
    s.inSmm = c.inSmm;
    s.Part<sim::S3Spec>().stateByEarlierModule = c.earlierRecord;
    s.Part<sim::S3Spec>().smmStateByEarlierModule = c.earlierSmmCopy;
    s = s3test::WithFailingEntry(s);
    sim::Simulation sim(s);
    const uint64_t before = PcdValue(sim.platform(), PCD_BOOT_SCRIPT_STATE_ADDRESS);
    const uint64_t smmBefore = PcdValue(sim.platform(), PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
    ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
    ASSERT_EQ(*sim.entryStatus, EFI_OUT_OF_RESOURCES);
    sim::Platform &p = sim.platform();
    EXPECT_EQ(PcdValue(p, PCD_BOOT_SCRIPT_STATE_ADDRESS), before) << "0 again, or the earlier module's";
    EXPECT_EQ(PcdValue(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS), smmBefore);
    EXPECT_TRUE(simtest::LiveUnpublished(p).empty()) << "the page and the SMRAM pool are freed";
    EXPECT_EQ(p.smmProtocols.RegistrationCount(), 0u) << "SMM notifications cancelled";
    EXPECT_EQ(DxeReadyToLockRegistrations(p), 0u);
    for (const auto &e : p.trace.Events()) EXPECT_NE(e.kind, sim::TraceKind::Fault) << e.text;
  }
}

// A record is unpublished before it is freed: when its PCD cannot be cleared, the
// record stays allocated where the PCD says, for the modules that still read it.
TEST(BootScript, AFinaliserThatCannotClearThePcdKeepsTheRecord) {
  struct Case {
    const char *what;
    bool inSmm;
    uint64_t token;
  };
  const Case cases[] = {
      {"the record", false, PCD_BOOT_SCRIPT_STATE_ADDRESS},
      {"the SMM copy", true, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::Scenario s = sim::DefaultScenario();
    s.inSmm = c.inSmm;
    s.Part<sim::S3Spec>().stateByEarlierModule = c.inSmm;
    s = s3test::WithFailingEntry(s);
    s.faults.push_back({"Pcd.Set64", 1, EFI_DEVICE_ERROR, "BootScriptFinalize"});
    sim::Simulation sim(s);
    ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
    ASSERT_EQ(*sim.entryStatus, EFI_OUT_OF_RESOURCES);
    const uint64_t record = PcdValue(sim.platform(), c.token);
    ASSERT_NE(record, 0u);
    const sim::Allocation *a = sim.platform().memory.Find(record);
    ASSERT_NE(a, nullptr) << "the PCD names freed memory";
    EXPECT_EQ(a->address, record);
    EXPECT_EQ(a->pool == sim::Pool::Smram, c.inSmm);
  }
}

}  // namespace

namespace {

sim::Scenario SmmScenario() {
  sim::Scenario s = sim::DefaultScenario();
  s.inSmm = true;
  s.Part<sim::S3Spec>().stateByEarlierModule = true;
  return s;
}

uint64_t SmramBase(const sim::Platform &p) { return p.memory.Smram().at(0).base; }

// In SMM the shared record is memory that code outside SMM can rewrite. The SMM side
// acts only on a snapshot whose table lies in system memory outside SMRAM and holds
// its terminator; any other leaves the SMM copy empty, and nothing is written, locked
// or saved. A usable one locks the shared record and nothing else of it changes.
TEST(BootScript, InSmmAnUnusableSharedRecordIsNeitherClosedNorCopied) {
  struct Case {
    const char *what;
    uint64_t smramOffset;  // TableBase = SMRAM base + this (wrapping), unless useBase
    bool useBase;
    uint64_t base;
    uint32_t tableLength;
    uint16_t pages;
    bool usable;
    bool mapFails = false;  // GetMemoryMap refuses the driver's buffer
  };
  const Case cases[] = {
      {"a table outside SMRAM", 0, false, 0, 100, 1, true},
      // Memory the memory map does not describe as system memory.
      {"the table over the FCH SMI control register", 0, true, 0xFED80293, 100, 1, false},
      {"the table in the memory-mapped flash", 0, true, 0xFFFFF000, 100, 1, false},
      {"the table where the map lists nothing", 0, true, 0x4000000000ULL, 100, 1, false},
      {"no memory map", 0, false, 0, 100, 1, false, true},
      {"the table inside SMRAM", 0x1000, false, 0, 100, 1, false},
      {"the table's last page in SMRAM", uint64_t{0} - 0x1000, false, 0, 100, 2, false},
      {"TableLength + 3 wraps in 32 bits", 0, false, 0, 0xFFFFFFFE, 1, false},
      {"the table's pages wrap past 2^64", 0, true, 0xFFFFFFFFFFFFF000ULL, 100, 2, false},
      {"no table", 0, true, 0, 100, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::Scenario s = SmmScenario();
    if (c.mapFails) s.faults.push_back({"GetMemoryMap", 2, EFI_BUFFER_TOO_SMALL});
    sim::Simulation sim(s);
    sim.Start();
    sim::Platform &p = sim.platform();
    Drive(sim, {"AppendBootScript", "DxeSmmReadyToLock"});
    const size_t messagesBefore = p.Find<sim::S3Platform>()->messages.size();
    BOOT_SCRIPT_TABLE_STATE *shared = Record(p);
    if (c.smramOffset != 0 || c.useBase) shared->TableBase = c.useBase ? c.base : SmramBase(p) + c.smramOffset;
    shared->TableLength = c.tableLength;
    shared->TablePages = c.pages;
    BOOT_SCRIPT_TABLE_STATE before = *shared;
    const std::vector<uint8_t> smram(reinterpret_cast<const uint8_t *>(SmramBase(p)),
                                     reinterpret_cast<const uint8_t *>(SmramBase(p)) + 0x3000);

    Drive(sim, {"SmmReadyToLock"});
    const BOOT_SCRIPT_TABLE_STATE *copy = Record(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->IsSmmCopy, 1);
    before.Locked = c.usable ? 1 : 0;
    EXPECT_EQ(0, std::memcmp(shared, &before, sizeof before));
    if (c.usable) {
      EXPECT_EQ(copy->TableBase, before.TableBase);
      EXPECT_EQ(copy->Locked, 1);
      EXPECT_EQ(reinterpret_cast<const uint8_t *>(copy->TableBase)[c.tableLength], 0xFF) << "closed";
      EXPECT_NE(Box(p, gBootScriptDataLockBoxGuid), nullptr);
      continue;
    }
    EXPECT_EQ(copy->TableBase, 0u);
    EXPECT_EQ(copy->Locked, 0);
    EXPECT_EQ(p.Find<sim::S3Platform>()->messages.size(), messagesBefore) << "nothing saved";
    // The SMM copy itself lies in SMRAM; the rest of the first pages is untouched.
    std::vector<uint8_t> now(reinterpret_cast<const uint8_t *>(SmramBase(p)),
                             reinterpret_cast<const uint8_t *>(SmramBase(p)) + 0x3000);
    const uint64_t copyAt = reinterpret_cast<uint64_t>(copy) - SmramBase(p);
    if (copyAt < now.size()) std::memcpy(now.data() + copyAt, smram.data() + copyAt, sizeof *copy);
    EXPECT_TRUE(now == smram) << "nothing written into SMRAM";
  }
}

// A memory map that calls everything below 4 GiB memory, SMRAM included: then only the
// SMRAM check keeps the SMM side from a table that reaches into SMRAM.
EFI_STATUS EFIAPI AllMemoryBelow4G(UINTN *Size, EFI_MEMORY_DESCRIPTOR *Map, UINTN *Key, UINTN *DescriptorSize,
                                   UINT32 *Version) {
  *Key = 1;
  *DescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR);
  *Version = 1;
  const UINTN given = *Size;
  *Size = sizeof(EFI_MEMORY_DESCRIPTOR);
  if (given < sizeof(EFI_MEMORY_DESCRIPTOR) || Map == nullptr) return EFI_BUFFER_TOO_SMALL;
  *Map = EFI_MEMORY_DESCRIPTOR{};
  Map->Type = EfiConventionalMemory;
  Map->NumberOfPages = 0x100000;
  return EFI_SUCCESS;
}

TEST(BootScript, InSmmATableReachingIntoSmramIsRefusedWhateverTheMap) {
  const struct {
    const char *what;
    int64_t fromSmramBase;
  } cases[] = {{"its last page in SMRAM", -0x1000}, {"its first page in SMRAM", 0x7FF000}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sim::Simulation sim(SmmScenario());
    sim::Platform &p = sim.platform();
    ASSERT_EQ(p.memory.Smram().at(0).size, 0x800000u);
    p.bootServices.GetMemoryMap = AllMemoryBelow4G;
    sim.Start();
    Drive(sim, {"AppendBootScript", "DxeSmmReadyToLock"});
    BOOT_SCRIPT_TABLE_STATE *shared = Record(p);
    shared->TableBase = SmramBase(p) + static_cast<uint64_t>(c.fromSmramBase);
    shared->TablePages = 2;
    const size_t messagesBefore = p.Find<sim::S3Platform>()->messages.size();
    Drive(sim, {"SmmReadyToLock"});
    EXPECT_EQ(Record(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS)->TableBase, 0u);
    EXPECT_EQ(p.Find<sim::S3Platform>()->messages.size(), messagesBefore) << "nothing saved";
  }
}

// Another processor rewrites the shared record while the SMM side is at work (here,
// during its lookup of the DXE ready-to-lock protocol): what it closes and saves is
// what it read once, before.
BOOT_SCRIPT_TABLE_STATE *gTamperTarget = nullptr;
uint64_t gTamperBase = 0;
EFI_LOCATE_PROTOCOL gPlatformLocate = nullptr;
EFI_STATUS EFIAPI LocateAndTamper(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (gTamperTarget != nullptr && sim::SameGuid(*Protocol, gEfiDxeSmmReadyToLockProtocolGuid)) {
    gTamperTarget->TableBase = gTamperBase;
    gTamperTarget->TableLength = 0x10;
    gTamperTarget = nullptr;
  }
  return gPlatformLocate(Protocol, Registration, Interface);
}

TEST(BootScript, InSmmTheSharedRecordIsReadOnce) {
  sim::Simulation sim(SmmScenario());
  sim.Start();
  sim::Platform &p = sim.platform();
  Drive(sim, {"AppendBootScript", "DxeSmmReadyToLock"});
  BOOT_SCRIPT_TABLE_STATE *shared = Record(p);
  const BOOT_SCRIPT_TABLE_STATE checked = *shared;
  auto *smram = reinterpret_cast<uint8_t *>(SmramBase(p) + 0x2000);
  const std::vector<uint8_t> smramBefore(smram, smram + 0x20);
  gTamperTarget = shared;
  gTamperBase = reinterpret_cast<uint64_t>(smram);
  gPlatformLocate = p.bootServices.LocateProtocol;
  p.bootServices.LocateProtocol = LocateAndTamper;
  Drive(sim, {"SmmReadyToLock"});
  p.bootServices.LocateProtocol = gPlatformLocate;
  ASSERT_EQ(gTamperTarget, nullptr) << "the tamper ran";

  const BOOT_SCRIPT_TABLE_STATE *copy = Record(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
  EXPECT_EQ(copy->TableBase, checked.TableBase);
  EXPECT_EQ(copy->TableLength, checked.TableLength);
  EXPECT_EQ(std::vector<uint8_t>(smram, smram + 0x20), smramBefore) << "no terminator in SMRAM";
  const auto *table = reinterpret_cast<const uint8_t *>(checked.TableBase);
  EXPECT_EQ(table[checked.TableLength], 0xFF);
  EXPECT_EQ(ReadLe32(table + 5), checked.TableLength + 3);
  const auto saves = MessagesFor(p, gBootScriptDataLockBoxGuid, LOCK_BOX_CMD_SAVE);
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].field56, checked.TableBase);
}

// PcdBootScriptStateAddress is DXE code's to set: in SMM, a record it names in SMRAM is
// no record, and the SMM side neither reads it into its copy nor writes it.
TEST(BootScript, InSmmASharedRecordInSmramIsNone) {
  sim::Simulation sim(SmmScenario());
  sim::Platform &p = sim.platform();
  auto *inSmram = static_cast<BOOT_SCRIPT_TABLE_STATE *>(p.memory.CarveSmram(EFI_PAGE_SIZE));
  ASSERT_NE(inSmram, nullptr);
  sim::PcdEntry *pcd = p.pcd.Find(gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE_ADDRESS);
  const uint64_t earlier = pcd->value;
  pcd->value = reinterpret_cast<uint64_t>(inSmram);
  sim.Start();
  // A record that passes every other check: the earlier module's, filled.
  pcd->value = earlier;
  Drive(sim, {"AppendBootScript"});
  pcd->value = reinterpret_cast<uint64_t>(inSmram);
  std::memcpy(inSmram, reinterpret_cast<const void *>(earlier), sizeof *inSmram);
  ASSERT_NE(inSmram->TableBase, 0u);
  Drive(sim, {"DxeSmmReadyToLock"});
  const BOOT_SCRIPT_TABLE_STATE before = *inSmram;
  const size_t messagesBefore = p.Find<sim::S3Platform>()->messages.size();

  Drive(sim, {"SmmReadyToLock"});
  EXPECT_EQ(0, std::memcmp(inSmram, &before, sizeof before)) << "SMM wrote into SMRAM DXE code chose";
  const BOOT_SCRIPT_TABLE_STATE *copy = Record(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->TableBase, 0u);
  EXPECT_EQ(p.Find<sim::S3Platform>()->messages.size(), messagesBefore) << "nothing saved";
}

// The SMM copy's address in the SMM database, which only SMM code writes; 0 when none
// or more than one.
uint64_t RecordedSmmCopy(sim::Platform &p) {
  std::vector<uint64_t> copies;
  for (const auto &[handle, entry] : p.smmProtocols.All()) {
    if (sim::SameGuid(entry.guid, gBootScriptSmmStateRecordGuid)) copies.push_back(reinterpret_cast<uint64_t>(entry.interface));
  }
  return copies.size() == 1 ? copies[0] : 0;
}

void DropRecordedSmmCopy(sim::Platform &p) {
  for (const auto &[handle, entry] : p.smmProtocols.All()) {
    if (sim::SameGuid(entry.guid, gBootScriptSmmStateRecordGuid)) {
      ASSERT_EQ(p.smmProtocols.Uninstall(handle, entry.guid, entry.interface), EFI_SUCCESS);
    }
  }
}

// PcdBootScriptSmmStateAddress can be written from outside SMM: a copy it names is
// shared only when the module that made it recorded the same address in the SMM
// database. Otherwise, and when SMRAM is unknown, the SMM side changes nothing: the
// address is never written, the PCD keeps its value, and a recorded copy is left to
// its owner. With the PCD at 0 and no record, the driver makes and records its own.
TEST(BootScript, AnSmmCopyIsSharedOnlyWhenTheSmmDatabaseRecordsIt) {
  enum class Copy { Recorded, NotRecorded, PcdMoved, SmramUnknown, None };
  struct Case {
    const char *what;
    Copy copy;
  };
  const Case cases[] = {
      {"recorded by the module that made it", Copy::Recorded},
      {"an SMRAM address that nothing records", Copy::NotRecorded},
      {"the PCD moved to another SMRAM address", Copy::PcdMoved},
      {"SMRAM unknown: no descriptor HOB", Copy::SmramUnknown},
      {"no copy yet", Copy::None},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::Scenario s = SmmScenario();
    s.Part<sim::FlashSpec>().present = false;  // the flash region service waits in SMM with a notification of its own
    s.smramHob = c.copy != Copy::SmramUnknown;
    s.Part<sim::S3Spec>().smmStateByEarlierModule = true;
    sim::Simulation sim(s);
    sim::Platform &p = sim.platform();
    const uint64_t recorded = RecordedSmmCopy(p);
    ASSERT_NE(recorded, 0u);
    if (c.copy == Copy::NotRecorded || c.copy == Copy::None) DropRecordedSmmCopy(p);
    if (c.copy == Copy::None) p.pcd.Find(gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS)->value = 0;
    if (c.copy == Copy::PcdMoved) {
      p.pcd.Find(gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS)->value =
          reinterpret_cast<uint64_t>(p.memory.CarveSmram(sizeof(BOOT_SCRIPT_TABLE_STATE), "SMM data of a module"));
    }
    const uint64_t named = PcdValue(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
    static BOOT_SCRIPT_TABLE_STATE unnamed;
    auto *namedCopy = named == 0 ? &unnamed : reinterpret_cast<BOOT_SCRIPT_TABLE_STATE *>(named);
    std::memset(namedCopy, 0, sizeof *namedCopy);
    const BOOT_SCRIPT_TABLE_STATE untouched{};
    sim.Start();
    Drive(sim, {"AppendBootScript", "DxeSmmReadyToLock", "SmmReadyToLock", "SmmExitBootServices"});
    const uint64_t now = PcdValue(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
    switch (c.copy) {
      case Copy::Recorded:
        EXPECT_EQ(now, named);
        EXPECT_EQ(RecordedSmmCopy(p), recorded) << "no copy of its own";
        EXPECT_EQ(namedCopy->IsSmmCopy, 1) << "the shared copy in use";
        EXPECT_EQ(namedCopy->RuntimePhase, 0) << "the copy's owner ends the boot";
        break;
      case Copy::None:
        EXPECT_NE(now, 0u);
        EXPECT_EQ(RecordedSmmCopy(p), now) << "its own copy, recorded for the modules after it";
        EXPECT_NE(p.memory.Find(now), nullptr);
        EXPECT_EQ(reinterpret_cast<const BOOT_SCRIPT_TABLE_STATE *>(now)->RuntimePhase, 1);
        break;
      case Copy::NotRecorded:
      case Copy::PcdMoved:
      case Copy::SmramUnknown:
        EXPECT_EQ(now, named);
        EXPECT_EQ(RecordedSmmCopy(p), c.copy == Copy::NotRecorded ? 0 : recorded);
        EXPECT_EQ(p.smmProtocols.RegistrationCount(), 0u) << "no SMM notification";
        EXPECT_EQ(0, std::memcmp(namedCopy, &untouched, sizeof untouched));
        EXPECT_EQ(0, std::memcmp(reinterpret_cast<const void *>(recorded), &untouched, sizeof untouched));
        EXPECT_TRUE(p.Find<sim::S3Platform>()->lockBoxes.empty()) << "nothing saved";
        EXPECT_EQ(Record(p)->Locked, 0);
        break;
    }
  }
}

// SMM ready-to-lock closes and saves this boot's table from the shared record, whose
// TableBase field the table-base box restores; an SMM copy another module already
// filled keeps its own table, which nothing closes or saves again.
TEST(BootScript, InSmmReadyToLockLocksTheSharedRecordAndLeavesAFilledCopy) {
  sim::Scenario s = SmmScenario();
  s.Part<sim::S3Spec>().smmStateByEarlierModule = true;
  s.Part<sim::S3Spec>().smmStateFilled = true;
  sim::Simulation sim(s);
  sim.Start();
  sim::Platform &p = sim.platform();
  Drive(sim, {"AppendBootScript", "DxeSmmReadyToLock"});
  BOOT_SCRIPT_TABLE_STATE *shared = Record(p);
  const BOOT_SCRIPT_TABLE_STATE *copy = Record(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
  const BOOT_SCRIPT_TABLE_STATE copyBefore = *copy;
  const auto *copyTable = reinterpret_cast<const uint8_t *>(copy->TableBase);
  const std::vector<uint8_t> copyTableBefore(copyTable, copyTable + 4096);
  Drive(sim, {"SmmReadyToLock"});
  EXPECT_EQ(shared->Locked, 1);
  const auto *table = reinterpret_cast<const uint8_t *>(shared->TableBase);
  EXPECT_EQ(table[shared->TableLength], 0xFF) << "this boot's table closed";
  EXPECT_EQ(ReadLe32(table + 5), shared->TableLength + 3);
  const auto saves = MessagesFor(p, gBootScriptDataLockBoxGuid, LOCK_BOX_CMD_SAVE);
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].field56, shared->TableBase);
  const sim::LockBox *base = Box(p, gBootScriptTableBaseLockBoxGuid);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->address, reinterpret_cast<uint64_t>(&shared->TableBase));
  EXPECT_EQ(0, std::memcmp(copy, &copyBefore, sizeof copyBefore));
  EXPECT_TRUE(std::equal(copyTableBefore.begin(), copyTableBefore.end(), copyTable));
  simtest::ExpectFlagged(p, nullptr);
}

// The OS owns the table memory at the end of boot: the boot-time part is saved only
// from a table the restore just put back, and only while it ends on its terminator.
TEST(BootScript, AtTheEndOfBootOnlyARestoredTerminatedTableIsSaved) {
  struct Case {
    const char *what;
    bool restoreFails;
    bool terminatorLost;  // overwritten as the restore returns
    bool saved;
  };
  const Case cases[] = {
      {"the restore puts the table back", false, false, true},
      {"the restore fails", true, false, false},
      {"the terminator is overwritten after the restore", false, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::Scenario s = SmmScenario();
    if (c.restoreFails) s.faults.push_back({"SmmCommunication.Communicate", 1, EFI_DEVICE_ERROR, "BootScriptOnSmmBootEnd"});
    if (c.terminatorLost) {
      sim::TamperSpec t;
      t.target = "boot_script.table";
      t.offset = s.Part<sim::S3Spec>().table.size();
      t.bytes = {0, 0, 0};
      t.service = "SmmCommunication.Communicate";
      t.caller = "BootScriptOnSmmBootEnd";
      s.tampers.push_back(t);
    }
    sim::Simulation sim(s);
    sim.Start();
    sim::Platform &p = sim.platform();
    Drive(sim, {"AppendBootScript", "DxeSmmReadyToLock", "SmmReadyToLock"});
    const BOOT_SCRIPT_TABLE_STATE *copy = Record(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
    auto *table = reinterpret_cast<uint8_t *>(copy->TableBase);
    const std::vector<uint8_t> locked(table, table + copy->TableLength + 3);
    std::memset(table, 0x5A, copy->TableLength);  // the OS's bytes over the script
    Drive(sim, {"SmmExitBootServices"});
    EXPECT_EQ(copy->RuntimePhase, 1);
    EXPECT_NE(Box(p, gBootScriptSmmStateLockBoxGuid), nullptr) << "the state record is saved either way";
    const sim::LockBox *bootTime = Box(p, gBootScriptBootTimeLockBoxGuid);
    EXPECT_EQ(bootTime != nullptr, c.saved);
    if (bootTime != nullptr) {
      EXPECT_EQ(bootTime->bytes, locked);
    }
  }
}

// DXE ready-to-lock during start-up saves the record's TableBase field in a lock box
// no one can withdraw: after a failed module entry the record stays, published.
TEST(BootScript, ARecordLockedDuringStartUpOutlivesAFailedEntry) {
  sim::Scenario s = sim::DefaultScenario();
  s.Part<sim::S3Spec>().dxeReadyToLockInstalled = true;
  s = s3test::WithFailingEntry(s);
  sim::Simulation sim(s);
  ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
  ASSERT_EQ(*sim.entryStatus, EFI_OUT_OF_RESOURCES);
  const sim::Platform &p = sim.platform();
  const BOOT_SCRIPT_TABLE_STATE *r = Record(p);
  ASSERT_NE(r, nullptr) << "still published";
  EXPECT_EQ(r->Locked, 1);
  const sim::LockBox *base = Box(p, gBootScriptTableBaseLockBoxGuid);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->address, reinterpret_cast<uint64_t>(&r->TableBase));
  const sim::Allocation *page = p.memory.Find(base->address);
  ASSERT_NE(page, nullptr) << "the box restores into live memory";
  EXPECT_EQ(page->memoryType, static_cast<uint32_t>(EfiReservedMemoryType));
  EXPECT_EQ(DxeReadyToLockRegistrations(p), 0u) << "the notification is still withdrawn";
}

// An end of boot that comes before SMM ready-to-lock finds the SMM copy still empty;
// it saves that copy, and the shared record is left as the DXE side keeps it.
TEST(BootScript, InSmmTheEndOfBootWorksOnTheSmmCopyOnly) {
  sim::Simulation sim(SmmScenario());
  sim.Start();
  sim::Platform &p = sim.platform();
  Drive(sim, {"AppendBootScript"});
  const BOOT_SCRIPT_TABLE_STATE before = *Record(p);
  Drive(sim, {"SmmExitBootServices"});
  EXPECT_EQ(0, std::memcmp(Record(p), &before, sizeof before));
  // Without SMM ready-to-lock the copy was never taken: there is no runtime state to
  // save, and a record saved as runtime but not as the SMM copy would mislead a resume.
  const BOOT_SCRIPT_TABLE_STATE *copy = Record(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
  EXPECT_EQ(copy->RuntimePhase, 0);
  EXPECT_EQ(Box(p, gBootScriptSmmStateLockBoxGuid), nullptr);
  EXPECT_EQ(Box(p, gBootScriptBootTimeLockBoxGuid), nullptr);

  // After ready-to-lock the copy is the one that ends the boot.
  sim::Simulation locked(SmmScenario());
  locked.Start();
  Drive(locked, {"AppendBootScript", "SmmReadyToLock"});
  const BOOT_SCRIPT_TABLE_STATE shared = *Record(locked.platform());
  Drive(locked, {"SmmExitBootServices"});
  EXPECT_EQ(0, std::memcmp(Record(locked.platform()), &shared, sizeof shared));
  const BOOT_SCRIPT_TABLE_STATE *lockedCopy = Record(locked.platform(), PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
  EXPECT_EQ(lockedCopy->RuntimePhase, 1);
  const sim::LockBox *saved = Box(locked.platform(), gBootScriptSmmStateLockBoxGuid);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->address, reinterpret_cast<uint64_t>(lockedCopy));
}

}  // namespace
