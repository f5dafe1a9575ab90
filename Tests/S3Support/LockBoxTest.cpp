// Lock box requests as the SMM lock box service receives them: message layout, the
// argument checks, the choice of communication buffer, and ReturnStatus as the result.
#include "Host/S3Support/S3Platform.h"
#include "Library/Memory.h"
#include "Library/S3SupportLib.h"
#include "S3Fixture.h"
#include "SimTest.h"
#include "Host/S3Support/Scenario.h"

namespace {

using s3test::Box;
using sim::LockBoxMessage;

constexpr EFI_GUID kTestBox = MakeGuid("0B6E5233-A65C-44C9-9407-D9AB83BFC8BD");

// Boots a simulation from the scenario on construction. The checks here are EXPECT, because a
// fatal ASSERT cannot be used in a constructor or in a function that returns a value, so a failed
// start is reported but the test runs on.
struct Started {
  explicit Started(sim::Scenario s) : sim(std::move(s)) { EXPECT_EQ(sim.Start().outcome, sim::Outcome::Completed); }
  // The status leaves the run through a captured local. It starts at 0, which is EFI_SUCCESS, so a
  // body cut short before the assignment would look successful; the check of the outcome is what
  // exposes that.
  EFI_STATUS Call(const std::function<EFI_STATUS()> &body) {
    EFI_STATUS status = 0;
    EXPECT_EQ(sim.Run("test", [&] { status = body(); }).outcome, sim::Outcome::Completed);
    return status;
  }
  sim::Platform &p() { return sim.platform(); }
  sim::Simulation sim;
};

TEST(LockBox, MessagesCarryTheContractLayout) {
  Started t(sim::DefaultScenario());
  auto save = DRIVER_FN(t.sim.image(), LockBoxSave);
  auto attributes = DRIVER_FN(t.sim.image(), LockBoxSetAttributes);
  auto restore = DRIVER_FN(t.sim.image(), LockBoxRestoreInPlace);
  static uint8_t data[20];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(0x30 + i);
  // The data lives in platform memory the service can read.
  uint8_t *block = t.p().Find<sim::S3Platform>()->NewMemory(sizeof data);
  std::memcpy(block, data, sizeof data);

  EXPECT_EQ(t.Call([&] { return save(&kTestBox, block, sizeof data); }), EFI_SUCCESS);
  EXPECT_EQ(t.Call([&] { return attributes(&kTestBox, LOCK_BOX_RESTORE_IN_PLACE); }), EFI_SUCCESS);
  // Both went through the one shared buffer; the set-attributes message ends at byte
  // 64, and the service, which watches the bytes past each message, saw none change.
  const auto *raw = reinterpret_cast<const uint8_t *>(t.p().Find<sim::S3Platform>()->regions[0].start);
  uint64_t attributeBits;
  std::memcpy(&attributeBits, raw + 56, 8);
  EXPECT_EQ(attributeBits, LOCK_BOX_RESTORE_IN_PLACE);
  EXPECT_TRUE(t.p().misuse.empty());
  std::memset(block, 0, sizeof data);
  EXPECT_EQ(t.Call([&] { return restore(&kTestBox); }), EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(block, data, sizeof data)) << "restored in place";

  struct Expected {
    uint32_t command;
    uint64_t commSize, messageLength, field56, length;
  };
  const Expected expected[] = {
      {LOCK_BOX_CMD_SAVE, 72, 48, reinterpret_cast<uint64_t>(block), sizeof data},
      {LOCK_BOX_CMD_SET_ATTRIBUTES, 64, 40, LOCK_BOX_RESTORE_IN_PLACE, 0},
      {LOCK_BOX_CMD_RESTORE, 72, 48, 0, 0},
  };
  const auto &messages = t.p().Find<sim::S3Platform>()->messages;
  ASSERT_EQ(messages.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const LockBoxMessage &m = messages[i];
    SCOPED_TRACE(sim::LockBoxCommandName(expected[i].command));
    EXPECT_TRUE(sim::SameGuid(m.headerGuid, gLockBoxCommunicationGuid));
    EXPECT_TRUE(sim::SameGuid(m.guid, kTestBox));
    EXPECT_EQ(m.command, expected[i].command);
    EXPECT_EQ(m.commSize, expected[i].commSize);
    EXPECT_EQ(m.messageLength, expected[i].messageLength);
    EXPECT_EQ(m.dataLength, expected[i].messageLength);
    EXPECT_EQ(m.field56, expected[i].field56);
    EXPECT_EQ(m.length, expected[i].length);
    EXPECT_EQ(m.location, "region 0");
  }
  const sim::LockBox *box = Box(t.p(), kTestBox);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->bytes, std::vector<uint8_t>(data, data + sizeof data)) << "the service copied the bytes at save";
  EXPECT_EQ(box->attributes, LOCK_BOX_RESTORE_IN_PLACE);

}

TEST(LockBox, ArgumentsAreCheckedBeforeTheProtocolIsLookedUp) {
  sim::Scenario s = sim::DefaultScenario();
  s.Part<sim::S3Spec>().communicationProtocol = false;
  Started t(s);
  auto save = DRIVER_FN(t.sim.image(), LockBoxSave);
  auto attributes = DRIVER_FN(t.sim.image(), LockBoxSetAttributes);
  auto restore = DRIVER_FN(t.sim.image(), LockBoxRestoreInPlace);
  static uint8_t data[8];
  struct Case {
    const char *what;
    std::function<EFI_STATUS()> call;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"save without GUID", [&] { return save(nullptr, data, 8); }, EFI_INVALID_PARAMETER},
      {"save without buffer", [&] { return save(&kTestBox, nullptr, 8); }, EFI_INVALID_PARAMETER},
      {"save of length 0", [&] { return save(&kTestBox, data, 0); }, EFI_INVALID_PARAMETER},
      {"set attributes without GUID", [&] { return attributes(nullptr, 1); }, EFI_INVALID_PARAMETER},
      {"valid save, no protocol", [&] { return save(&kTestBox, data, 8); }, EFI_NOT_STARTED},
      {"restore, no protocol", [&] { return restore(&kTestBox); }, EFI_NOT_STARTED},
      {"set attributes, no protocol", [&] { return attributes(&kTestBox, 1); }, EFI_NOT_STARTED},
  };
  for (const Case &c : cases) EXPECT_EQ(t.Call(c.call), c.expected) << c.what;
}

std::vector<sim::CommRegionSpec> SixteenOthersThen(sim::CommRegionSpec last) {
  std::vector<sim::CommRegionSpec> regions(16, sim::CommRegionSpec{EfiBootServicesData, 1});
  regions.push_back(last);
  return regions;
}

TEST(LockBox, MessageGoesIntoTheFirstConventionalRegionOfAtLeast80Bytes) {
  struct Case {
    const char *what;
    bool table;
    std::vector<sim::CommRegionSpec> regions;
    uint32_t descriptorSize;
    std::string location;
  };
  const Case cases[] = {
      {"first conventional entry has 0 pages", true, {{7, 0}, {7, 1}}, 48, "region 1"},
      {"other types are passed over", true, {{4, 1}, {3, 2}, {7, 1}}, 48, "region 2"},
      {"only non-conventional entries", true, {{4, 1}, {6, 2}}, 48, "local"},
      {"packed 40-byte descriptors", true, {{0, 1}, {7, 1}}, 40, "region 1"},
      {"descriptors too short for their fields", true, {{7, 1}}, 16, "local"},
      {"descriptors longer than 256 bytes", true, {{7, 1}}, 264, "local"},
      {"the 17th entry, past the walk", true, SixteenOthersThen({7, 1}), 48, "local"},
      {"no region table", false, {{7, 1}}, 48, "local"},
  };
  static uint8_t data[4];
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::Scenario s = sim::DefaultScenario();
    s.Part<sim::S3Spec>().regionTable = c.table;
    s.Part<sim::S3Spec>().regions = c.regions;
    s.Part<sim::S3Spec>().descriptorSize = c.descriptorSize;
    Started t(s);
    uint8_t *block = t.p().Find<sim::S3Platform>()->NewMemory(sizeof data);
    auto save = DRIVER_FN(t.sim.image(), LockBoxSave);
    auto attributes = DRIVER_FN(t.sim.image(), LockBoxSetAttributes);
    EXPECT_EQ(t.Call([&] { return save(&kTestBox, block, sizeof data); }), EFI_SUCCESS);
    EXPECT_EQ(t.Call([&] { return attributes(&kTestBox, LOCK_BOX_RESTORE_IN_PLACE); }), EFI_SUCCESS);
    ASSERT_EQ(t.p().Find<sim::S3Platform>()->messages.size(), 2u);
    for (const LockBoxMessage &m : t.p().Find<sim::S3Platform>()->messages) EXPECT_EQ(m.location, c.location);
    for (const auto &e : t.p().trace.Events()) EXPECT_NE(e.kind, sim::TraceKind::Fault) << e.text;
  }
}

// In SMM the region table lies where code outside SMM rewrites it. The buffer is taken
// once, at start-up, and only from a region wholly outside SMRAM: any other would let
// that code choose which SMRAM the driver writes (at SMRAM's start: its own SMM copy).
TEST(LockBox, InSmmTheBufferIsTakenAtStartUpFromARegionOutsideSmram) {
  struct Case {
    const char *what;
    bool smramHob;
    bool atStartUp;                     // the entry is rewritten before start-up, else after it
    std::optional<int64_t> fromSmram;  // its PhysicalStart from SMRAM's first byte
    uint64_t start;                     // else this one; 0: as built
    uint64_t pages;
    const char *location;
  };
  const Case cases[] = {
      {"a region outside SMRAM", true, true, std::nullopt, 0, 1, "region 0"},
      {"at SMRAM's first byte, over the SMM copy", true, true, 0, 0, 1, "local"},
      {"inside SMRAM", true, true, 0x100000, 0, 1, "local"},
      {"running into SMRAM", true, true, -0x1000, 0, 2, "local"},
      {"wrapping past 2^64", true, true, std::nullopt, 0xFFFFFFFFFFFFF000ULL, 2, "local"},
      {"outside SMRAM while SMRAM is unknown", false, true, std::nullopt, 0, 1, "local"},
      {"moved into SMRAM after start-up", true, false, 0x100000, 0, 1, "region 0"},
  };
  static uint8_t data[4];
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::Scenario s = sim::DefaultScenario();
    s.inSmm = true;
    s.smramHob = c.smramHob;
    sim::Simulation sim(s);
    sim::Platform &p = sim.platform();
    auto *entry = static_cast<uint8_t *>(p.FindConfigurationTable(gSmmCommunicationRegionTableGuid)) +
                  sizeof(SMM_COMMUNICATION_REGION_TABLE_HEADER);
    const uint64_t smram = p.memory.Smram().at(0).base;
    const uint64_t start = c.fromSmram ? smram + static_cast<uint64_t>(*c.fromSmram)
                           : c.start != 0 ? c.start
                                          : p.Find<sim::S3Platform>()->regions[0].start;
    auto rewrite = [&] {
      WriteLe64(entry + offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart), start);
      WriteLe64(entry + offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages), c.pages);
    };
    // Before start-up the platform's own table says so; after it, someone else rewrote it.
    if (c.atStartUp) {
      rewrite();
      p.Find<sim::S3Platform>()->regions[0].start = start;
      p.Find<sim::S3Platform>()->regions[0].pages = c.pages;
    }
    ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
    if (!c.atStartUp) rewrite();
    const std::vector<uint8_t> smramBefore(reinterpret_cast<const uint8_t *>(smram),
                                           reinterpret_cast<const uint8_t *>(smram) + 0x101000);
    uint8_t *block = p.Find<sim::S3Platform>()->NewMemory(sizeof data);
    auto save = DRIVER_FN(sim.image(), LockBoxSave);
    EFI_STATUS status = 0;
    ASSERT_EQ(sim.Run("test", [&] { status = save(&gBootScriptDataLockBoxGuid, block, sizeof data); }).outcome,
              sim::Outcome::Completed);
    EXPECT_EQ(status, EFI_SUCCESS);
    ASSERT_EQ(p.Find<sim::S3Platform>()->messages.size(), 1u);
    EXPECT_EQ(p.Find<sim::S3Platform>()->messages[0].location, c.location);
    EXPECT_TRUE(std::equal(smramBefore.begin(), smramBefore.end(), reinterpret_cast<const uint8_t *>(smram)))
        << "SMRAM written";
    simtest::ExpectFlagged(p, nullptr);
  }
}

TEST(LockBox, ResultIsTheReturnStatusTheServiceWrote) {
  Started t(sim::DefaultScenario());
  auto attributes = DRIVER_FN(t.sim.image(), LockBoxSetAttributes);
  auto restore = DRIVER_FN(t.sim.image(), LockBoxRestoreInPlace);
  auto save = DRIVER_FN(t.sim.image(), LockBoxSave);
  uint8_t *block = t.p().Find<sim::S3Platform>()->NewMemory(8);

  // Communicate succeeds, the service refuses.
  EXPECT_EQ(t.Call([&] { return attributes(&kTestBox, LOCK_BOX_RESTORE_IN_PLACE); }), EFI_NOT_FOUND);
  EXPECT_EQ(t.Call([&] { return save(&kTestBox, block, 8); }), EFI_SUCCESS);
  EXPECT_EQ(t.Call([&] { return restore(&kTestBox); }), EFI_WRITE_PROTECTED) << "not marked for restore in place";
  for (const LockBoxMessage &m : t.p().Find<sim::S3Platform>()->messages) EXPECT_EQ(m.communicateStatus, EFI_SUCCESS);

  // Communicate fails before the service sees the message: ReturnStatus stays as sent.
  const uint32_t next = t.p().CallCounts().at("SmmCommunication.Communicate") + 1;
  t.p().faults.push_back({"SmmCommunication.Communicate", next, EFI_DEVICE_ERROR});
  EXPECT_EQ(t.Call([&] { return restore(&kTestBox); }), LOCK_BOX_STATUS_UNANSWERED);
}

}  // namespace
