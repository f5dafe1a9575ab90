// The image entry returns the module entry's status unchanged, and only an error
// status (bit 63) runs the finalisers.
#include <set>

#include "Driver/DisplayConfig.h"
#include "Host/Display/GraphicsDriver.h"
#include "Host/S3Support/S3Platform.h"
#include "Library/UefiGlobals.h"
#include "Protocol/SharedLists.h"
#include "SimTest.h"
#include "Tests/DriverGlobals.h"

using namespace sim;
using namespace simtest;

TEST(EntrySequence, SuccessInstallsTheProtocolOnANewHandle) {
  Simulation sim(DefaultScenario());
  ASSERT_EQ(sim.Start().outcome, Outcome::Completed);
  EXPECT_EQ(sim.entryStatus, EFI_SUCCESS);
  EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL *protocol = sim::ConfigurationProtocol(sim);
  ASSERT_NE(protocol, nullptr);
  for (const auto &[handle, entry] : sim.platform().protocols.All()) {
    if (entry.interface != protocol) continue;
    EXPECT_NE(handle, sim.platform().imageHandle);
    EXPECT_EQ(sim.platform().protocols.Record(handle)->protocols.size(), 1u);
  }
}

TEST(EntrySequence, ModuleEntryStatusIsReturnedUnchanged) {
  struct Case {
    uint64_t injected;
  };
  for (const Case c : {Case{EFI_OUT_OF_RESOURCES}, Case{EFI_INVALID_PARAMETER}, Case{EFI_WARN_UNKNOWN_GLYPH}}) {
    Scenario s = DefaultScenario();
    s.faults.push_back({"InstallProtocolInterface", 1, c.injected, "DisplayConfigEntryPoint"});
    Simulation sim(s);
    ASSERT_EQ(sim.Start().outcome, Outcome::Completed);
    EXPECT_EQ(sim.entryStatus, c.injected) << StatusName(c.injected);
    EXPECT_EQ(sim::ConfigurationProtocol(sim), nullptr);
  }
}

TEST(EntrySequence, EveryBootStartsFromAFreshImage) {
  Scenario s = DefaultScenario();
  {
    // The inner scope destroys the first simulation, with its altered variable, before the second
    // one is built.
    Simulation first(s);
    first.Start();
    DRIVER_VAR(first.image(), mDisplaySettingValue) = 7;
  }
  Simulation second(s);
  // Both values are read before Start, so they show the image's initial data and not something the
  // start-up steps wrote again.
  EXPECT_EQ(DRIVER_VAR(second.image(), mDisplaySettingValue), 128);
  EXPECT_EQ(DRIVER_VAR(second.image(), mBootServices), nullptr);
  second.Start();
  EXPECT_EQ(DRIVER_VAR(second.image(), mBootServices), &second.platform().bootServices);
}

namespace {

// What the firmware and the other drivers still hold once a failed image is unloaded:
// protocol interfaces, configuration tables, PCD values, lock box addresses, and every
// word of the live allocations those reach. Names each one that points into the image.
std::vector<std::string> PointersIntoImage(const Simulation &sim) {
  const Platform &p = sim.platform();
  std::vector<std::pair<uint64_t, std::string>> pending;
  const auto hold = [&](uint64_t value, std::string what) { pending.emplace_back(value, std::move(what)); };
  for (const ProtocolDatabase *db : {&p.protocols, &p.smmProtocols}) {
    for (const auto &[handle, e] : db->All()) hold(reinterpret_cast<uint64_t>(e.interface), "protocol " + GuidText(e.guid));
  }
  for (UINTN i = 0; i < p.systemTable.NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE &t = p.systemTable.ConfigurationTable[i];
    hold(reinterpret_cast<uint64_t>(t.VendorTable), "configuration table " + GuidText(t.VendorGuid));
  }
  for (const PcdEntry &e : p.pcd.All()) {
    const std::string what = "PCD " + GuidText(e.space) + " " + Hex(e.token);
    if (e.kind != PcdKind::Ptr) hold(e.value, what);
    for (size_t at = 0; at + 8 <= e.bytes.size(); ++at) {
      uint64_t word = 0;
      std::memcpy(&word, e.bytes.data() + at, 8);
      hold(word, what + " byte " + std::to_string(at));
    }
  }
  for (const LockBox &b : p.Find<sim::S3Platform>()->lockBoxes) hold(b.address, "lock box " + GuidText(b.guid));

  std::vector<std::string> found;
  std::set<uint64_t> walked;
  while (!pending.empty()) {
    const auto [value, what] = pending.back();
    pending.pop_back();
    if (sim.image().Contains(value)) {
      found.push_back(what + " holds " + Hex(value));
      continue;
    }
    const Allocation *a = p.memory.Find(value);
    if (a == nullptr || !walked.insert(a->address).second) continue;
    for (uint64_t at = 0; at + 8 <= a->size; at += 8) {
      uint64_t word = 0;
      std::memcpy(&word, reinterpret_cast<const void *>(a->address + at), 8);
      hold(word, what + " -> " + MemoryTypeName(a->memoryType) + " " + Hex(a->address) + "+" + Hex(at));
    }
  }
  return found;
}

}  // namespace

// The firmware unloads an image whose module entry failed: the objects the driver
// leaves published (the lists, records and tables other drivers keep using) hold no
// pointer into it.
TEST(EntrySequence, AfterAFailedEntryNothingLeftBehindPointsIntoTheImage) {
  struct Case {
    const char *name;
    // Board description in the scenario text format; an empty one gives the built-in board.
    std::string toml;
  };
  const std::string heap =
      "[[heap_hob]]\nmemory_kind = 8\npayload = \"01 02\"\n[[heap_hob]]\npayload = \"03\"\n";
  const Case cases[] = {
      {"the built-in board", ""},
      {"heap records, boot-service image", heap},
      {"heap records, runtime image", heap + "[driver]\nimage_type = \"runtime\"\n"},
      {"in SMM", heap + "[smm]\nin_smm = true\n"},
      {"awaited protocols already installed", "[bds]\nawaited_protocol = \"present\"\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s = Toml(c.toml);
    s.faults.push_back({"InstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES, "DisplayConfigEntryPoint"});
    Simulation sim(s);
    ASSERT_EQ(sim.Start().outcome, Outcome::Completed);
    ASSERT_EQ(sim.entryStatus, EFI_OUT_OF_RESOURCES);
    void *heapList = nullptr;
    // Guards against an empty pass: if the driver had withdrawn everything, the walk below would
    // have nothing of the driver's to follow and would succeed without proving anything.
    ASSERT_EQ(sim.platform().protocols.Locate(gHeapListProtocolGuid, nullptr, &heapList), EFI_SUCCESS)
        << "the heap list stays published";
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print every
    // trail found.
    EXPECT_EQ(PointersIntoImage(sim), std::vector<std::string>{});
  }
}
