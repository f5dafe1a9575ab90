#include <gtest/gtest.h>

#include <cstring>

#include "Host/Diagnostics/State.h"
#include "Host/Platform/Simulation.h"
#include "Host/Report/Status.h"
#include "Host/Environment/Scenario.h"
#include "Library/SharedListsLib.h"
#include "Tests/DriverGlobals.h"

namespace {

// The heap list as another driver sees it: through the installed protocol.
HEAP_LIST_PROTOCOL *InstalledHeapList(sim::Simulation &sim) {
  // Callers test the pointer instead of the status, so it starts as null for the case where no
  // protocol is found.
  void *iface = nullptr;
  (void)sim.platform().protocols.Locate(gHeapListProtocolGuid, nullptr, &iface);
  return static_cast<HEAP_LIST_PROTOCOL *>(iface);
}

// Walks the ring until it comes back to the head, so an empty list, whose head points to itself,
// gives no nodes. The limit of 100 keeps a broken ring from hanging the test.
std::vector<const HEAP_RECORD_NODE *> Nodes(const HEAP_LIST_PROTOCOL *list) {
  std::vector<const HEAP_RECORD_NODE *> nodes;
  const LIST_ENTRY *head = &list->ListHead;
  for (const LIST_ENTRY *l = head->ForwardLink; l != head && nodes.size() < 100; l = l->ForwardLink) {
    EXPECT_EQ(l->ForwardLink->BackLink, l);
    // The cast holds as long as the link is the first member of the node.
    nodes.push_back(reinterpret_cast<const HEAP_RECORD_NODE *>(l));
  }
  return nodes;
}

// The tag comes back in the node's Header.Reserved0, which is how the tests tell which HOB a node
// was made from.
sim::HeapHobSpec Hob(uint32_t tag, std::vector<uint8_t> payload = {}) {
  sim::HeapHobSpec h;
  h.tag = tag;
  h.payload = std::move(payload);
  return h;
}

TEST(HeapList, ImportsTheMarkedHeapRecordsInHobOrder) {
  sim::Scenario s = sim::DefaultScenario();
  auto &hobs = s.Part<sim::SharedSpec>().heapHobs;
  hobs.push_back(Hob(1, {0xA1, 0xA2, 0xA3}));
  hobs.push_back(Hob(2, {0xB1}));
  hobs.back().importFlag = 0;
  hobs.push_back(Hob(3, {0xC1}));
  hobs.back().signature = 0x44414548;  // "HEAD"
  hobs.push_back(Hob(4, std::vector<uint8_t>(0x100, 0xD4)));
  hobs.back().memoryKind = 8;
  hobs.push_back(Hob(5, {0xE1, 0xE2}));
  hobs.back().payloadSize = 0x1000;  // more than its HOB holds
  hobs.push_back(Hob(6));
  hobs.back().importFlag = 2;
  hobs.push_back(Hob(7));
  sim::Simulation sim(s);
  sim.Start();

  HEAP_LIST_PROTOCOL *list = InstalledHeapList(sim);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Revision, 1u);
  EXPECT_EQ(DRIVER_VAR(sim.image(), mHeapListHead), &list->ListHead);
  const auto nodes = Nodes(list);
  ASSERT_EQ(nodes.size(), 3u);
  const uint32_t tags[] = {1, 4, 7};
  const uint32_t sizes[] = {3, 0x100, 0};
  const uint32_t types[] = {EfiBootServicesData, EfiRuntimeServicesData, EfiBootServicesData};
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i]->Header.Signature, HEAP_RECORD_SIGNATURE);
    EXPECT_EQ(nodes[i]->Header.Reserved0, tags[i]);
    EXPECT_EQ(nodes[i]->Header.PayloadSize, sizes[i]);
    const sim::Allocation *a = sim.platform().memory.Find(reinterpret_cast<uint64_t>(nodes[i]));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->size, sizes[i] + 32u);
    EXPECT_EQ(a->memoryType, types[i]);
  }
  const auto *payload = reinterpret_cast<const uint8_t *>(nodes[0] + 1);
  EXPECT_EQ(std::vector<uint8_t>(payload, payload + 3), (std::vector<uint8_t>{0xA1, 0xA2, 0xA3}));
  payload = reinterpret_cast<const uint8_t *>(nodes[1] + 1);
  EXPECT_EQ(std::vector<uint8_t>(payload, payload + 0x100), std::vector<uint8_t>(0x100, 0xD4));
  EXPECT_TRUE(sim.Leaks().empty());
}

// The protocol outlives an image whose module entry fails: its interface is pool of the
// image's data type, never the image's own memory.
TEST(HeapList, WithoutHeapHobsIsInstalledEmptyInPoolOfTheImagesDataType) {
  for (const bool runtime : {false, true}) {
    SCOPED_TRACE(runtime ? "runtime image" : "boot-service image");
    sim::Scenario s = sim::DefaultScenario();
    s.runtimeImage = runtime;
    sim::Simulation sim(s);
    sim.Start();
    HEAP_LIST_PROTOCOL *list = InstalledHeapList(sim);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list, DRIVER_VAR(sim.image(), mHeapListInterface));
    EXPECT_EQ(list->Revision, 1u);
    EXPECT_TRUE(Nodes(list).empty());
    EXPECT_FALSE(sim.image().Contains(reinterpret_cast<uint64_t>(list)));
    const sim::Allocation *a = sim.platform().memory.Find(reinterpret_cast<uint64_t>(list));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->pool, sim::Pool::Boot);
    EXPECT_EQ(a->memoryType, runtime ? EfiRuntimeServicesData : EfiBootServicesData);
    EXPECT_EQ(a->size, sizeof(HEAP_LIST_PROTOCOL));
  }
}

TEST(HeapList, WithoutPoolForItsInterfaceNothingIsPublished) {
  sim::Scenario s = sim::DefaultScenario();
  s.Part<sim::SharedSpec>().heapHobs.push_back(Hob(1));
  s.faults.push_back({"AllocatePool", 1, EFI_OUT_OF_RESOURCES, "InitializeHeapList"});
  sim::Simulation sim(s);
  ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
  EXPECT_EQ(InstalledHeapList(sim), nullptr);
  EXPECT_EQ(DRIVER_VAR(sim.image(), mHeapListHead), nullptr);
  EXPECT_TRUE(sim.platform().Part<sim::DiagnosticsState>().halts.empty());
  EXPECT_TRUE(sim.Leaks().empty()) << "no node without a list to hold it";
}

TEST(HeapList, PublishedByAnotherDriverIsUsedAsItIs) {
  sim::Scenario s = sim::DefaultScenario();
  s.Part<sim::SharedSpec>().heapListPresent = true;
  s.Part<sim::SharedSpec>().heapHobs.push_back(Hob(1, {0x01}));
  sim::Simulation sim(s);
  sim.Start();
  HEAP_LIST_PROTOCOL *list = InstalledHeapList(sim);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(DRIVER_VAR(sim.image(), mHeapListInterface), nullptr);
  EXPECT_EQ(DRIVER_VAR(sim.image(), mHeapListHead), &list->ListHead);
  EXPECT_TRUE(Nodes(list).empty());
  size_t heapLists = 0;
  for (const auto &[h, e] : sim.platform().protocols.All()) heapLists += sim::SameGuid(e.guid, gHeapListProtocolGuid);
  EXPECT_EQ(heapLists, 1u);
}

struct NodeFailureCase {
  uint8_t memoryKind;
  uint32_t code;
  friend void PrintTo(const NodeFailureCase &c, std::ostream *os) { *os << "kind " << unsigned(c.memoryKind); }
};

class HeapNodeWithoutPool : public testing::TestWithParam<NodeFailureCase> {};

TEST_P(HeapNodeWithoutPool, HaltsWithItsCodeAndSkipsTheRecordWhenTheHaltReturns) {
  sim::Scenario s = sim::DefaultScenario();
  s.haltContinues = true;
  s.Part<sim::SharedSpec>().heapHobs.push_back(Hob(1));
  s.Part<sim::SharedSpec>().heapHobs.back().memoryKind = GetParam().memoryKind;
  s.Part<sim::SharedSpec>().heapHobs.push_back(Hob(2));
  s.faults.push_back({"AllocatePool", 2, EFI_OUT_OF_RESOURCES, "InitializeHeapList"});  // after the interface
  sim::Simulation sim(s);
  sim.Start();
  ASSERT_EQ(sim.platform().Part<sim::DiagnosticsState>().halts.size(), 1u);
  EXPECT_EQ(sim.platform().Part<sim::DiagnosticsState>().halts[0].code, GetParam().code);
  const auto nodes = Nodes(InstalledHeapList(sim));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->Header.Reserved0, 2u);
}

// The halt code depends on the memory kind of the record that could not be allocated.
INSTANTIATE_TEST_SUITE_P(Kinds, HeapNodeWithoutPool,
                         testing::Values(NodeFailureCase{8, 0x80211}, NodeFailureCase{4, 0x80214}));

TEST(HeapList, AFailedInstallHaltsTheBoot) {
  sim::Scenario s = sim::DefaultScenario();
  s.faults.push_back({"InstallProtocolInterface", 2, EFI_OUT_OF_RESOURCES});  // the shared list's is the first
  sim::Simulation sim(s);
  const sim::RunResult r = sim.Start();
  EXPECT_EQ(r.outcome, sim::Outcome::Halted);
  ASSERT_EQ(sim.platform().Part<sim::DiagnosticsState>().halts.size(), 1u);
  EXPECT_EQ(sim.platform().Part<sim::DiagnosticsState>().halts[0].code, 0x80302u);
}

struct SharedListCase {
  const char *name;
  bool inSmm, alreadyPresent;
  friend void PrintTo(const SharedListCase &c, std::ostream *os) { *os << c.name; }
};

class SharedList : public testing::TestWithParam<SharedListCase> {};

TEST_P(SharedList, IsFoundOrPublishedEmptyInTheRightDatabase) {
  const SharedListCase &c = GetParam();
  sim::Scenario s = sim::DefaultScenario();
  s.inSmm = c.inSmm;
  s.Part<sim::SharedSpec>().sharedListPresent = c.alreadyPresent;
  sim::Simulation sim(s);
  sim.Start();
  auto &db = c.inSmm ? sim.platform().smmProtocols : sim.platform().protocols;
  auto &other = c.inSmm ? sim.platform().protocols : sim.platform().smmProtocols;
  void *iface = nullptr;
  ASSERT_EQ(db.Locate(gSharedListProtocolGuid, nullptr, &iface), EFI_SUCCESS);
  if (!c.alreadyPresent) {
    void *none = nullptr;
    EXPECT_EQ(other.Locate(gSharedListProtocolGuid, nullptr, &none), EFI_NOT_FOUND);
  }
  auto *head = static_cast<LIST_ENTRY *>(iface);
  EXPECT_EQ(DRIVER_VAR(sim.image(), mSharedListHead), head);
  EXPECT_EQ(head->ForwardLink, head);
  EXPECT_EQ(head->BackLink, head);
  const sim::Allocation *a = sim.platform().memory.Find(reinterpret_cast<uint64_t>(head));
  if (c.alreadyPresent) {
    EXPECT_EQ(a, nullptr);  // the other driver's own head
  } else {
    ASSERT_NE(a, nullptr);
    // What the SMM protocol database hands out lies in SMRAM, out of reach of code
    // outside SMM.
    EXPECT_EQ(a->pool, c.inSmm ? sim::Pool::Smram : sim::Pool::Boot);
    EXPECT_EQ(a->memoryType, c.inSmm ? EfiRuntimeServicesData : EfiBootServicesData);
    EXPECT_EQ(sim.platform().memory.InSmram(a->address, sizeof(LIST_ENTRY)), c.inSmm);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedList,
                         testing::Values(SharedListCase{"boot_services", false, false},
                                         SharedListCase{"in_smm", true, false},
                                         SharedListCase{"already_present", false, true}),
                         [](const testing::TestParamInfo<SharedListCase> &i) { return std::string(i.param.name); });

}  // namespace
