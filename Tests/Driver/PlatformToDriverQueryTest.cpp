// Query and Response as the graphics driver sees them.
#include "Driver/DisplayConfig.h"
#include "Host/Display/GraphicsDriver.h"
#include "SimTest.h"
#include "Host/Display/Scenario.h"
#include "Tests/DriverGlobals.h"

using namespace sim;
using namespace simtest;

namespace {

// A recognisable non-null value for out-parameters. Afterwards it tells an output that was never
// written (still this value) from one that was cleared (null).
constexpr uint64_t kStale = 0xDEADDEADDEADDEADULL;

struct Booted {
  explicit Booted(Scenario s) : sim(std::move(s)) {
    EXPECT_EQ(sim.Start().outcome, Outcome::Completed);
    protocol = sim::ConfigurationProtocol(sim);
    controller = sim.platform().Part<sim::DisplayState>().controllers.front().handle;
  }
  Simulation sim;
  EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL *protocol;
  EFI_HANDLE controller;
};

Scenario WithController(uint16_t vendor, uint16_t device) {
  Scenario s = DefaultScenario();
  s.Part<DisplaySpec>().pci.front().vendor = vendor;
  s.Part<DisplaySpec>().pci.front().device = device;
  return s;
}

}  // namespace

TEST(Query, SupportedControllersAnswerInstanceZero) {
  for (uint16_t device : {0x1636, 0x1638, 0x164C}) {
    Booted b(WithController(0x1002, device));
    const QueryRecord q = sim::Query(b.sim, b.controller, 0);
    EXPECT_EQ(q.status, EFI_SUCCESS) << std::hex << device;
  }
}

TEST(Query, UnsupportedControllersAreNotFound) {
  struct Case {
    const char *what;
    uint16_t vendor, device;
    bool pciIo, readFails;
  };
  const Case cases[] = {
      {"other AMD device", 0x1002, 0x1637, true, false},
      {"other vendor", 0x1022, 0x1636, true, false},
      {"no PCI I/O on the handle", 0x1002, 0x1636, false, false},
      {"configuration read fails", 0x1002, 0x1636, true, true},
  };
  for (const Case &c : cases) {
    Scenario s = WithController(c.vendor, c.device);
    s.Part<DisplaySpec>().pci.front().hasPciIo = c.pciIo;
    s.Part<DisplaySpec>().pci.front().configReadFails = c.readFails;
    Booted b(s);
    const QueryRecord q = sim::Query(b.sim, b.controller, 0);
    EXPECT_EQ(q.status, EFI_NOT_FOUND) << c.what;
    EXPECT_EQ(q.typeGuid, nullptr) << c.what;
    EXPECT_EQ(q.blockSize, 0u) << c.what;
    EXPECT_EQ(reinterpret_cast<uint64_t>(q.block), kStale) << c.what << ": block must not be written";
  }
}

TEST(Query, InvalidArgumentsStillClearTheOutValues) {
  Booted b(DefaultScenario());
  EFI_GUID *guid = reinterpret_cast<EFI_GUID *>(kStale);
  void *block = reinterpret_cast<void *>(kStale);
  UINTN size = 77, instance = 0;
  EFI_STATUS s1 = 0, s2 = 0;
  b.sim.Run("query", [&] {
    // The first call lacks the controller handle, the second one below lacks the instance pointer.
    // Everything else is valid in both.
    s1 = b.protocol->Query(b.protocol, nullptr, nullptr, &instance, &guid, &block, &size);
  });
  EXPECT_EQ(s1, EFI_INVALID_PARAMETER);
  EXPECT_EQ(guid, nullptr);
  EXPECT_EQ(size, 0u);
  // The first call has cleared these, so they need stale values again for the second check to mean
  // anything. The block pointer is not reset, so its one check at the end covers both calls.
  guid = reinterpret_cast<EFI_GUID *>(kStale);
  size = 77;
  b.sim.Run("query", [&] { s2 = b.protocol->Query(b.protocol, b.controller, nullptr, nullptr, &guid, &block, &size); });
  EXPECT_EQ(s2, EFI_INVALID_PARAMETER);
  EXPECT_EQ(guid, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(reinterpret_cast<uint64_t>(block), kStale);
}

TEST(Query, InstanceZeroBlock) {
  Booted b(DefaultScenario());
  const QueryRecord q = sim::Query(b.sim, b.controller, 0);
  ASSERT_EQ(q.status, EFI_SUCCESS);
  EXPECT_EQ(q.blockSize, 68u);
  EXPECT_EQ(q.blockMemoryType, EfiACPIReclaimMemory);
  ASSERT_NE(q.typeGuid, nullptr);
  EXPECT_EQ(GuidText(*q.typeGuid), "18B95167-2ED8-447D-A65D-D0E5E6F5D989");
  ASSERT_EQ(q.blockBytes.size(), 68u);
  for (size_t i = 0; i < 68; ++i) {
    if (i >= 4 && i < 28) continue;
    EXPECT_EQ(q.blockBytes[i], 0) << "byte " << i;
  }
  EXPECT_EQ(DisplayIds(q), (std::vector<uint32_t>{0x80010400, 0x80010300, 0x80010301, 0x80010302, 0x80010303,
                                                  0x80010100}));
}

TEST(Query, InstanceOneBlockAndSettingValues) {
  struct Case {
    uint8_t value;
    uint64_t status;
  };
  for (const Case c : {Case{128, EFI_SUCCESS}, Case{1, EFI_SUCCESS}, Case{254, EFI_SUCCESS}, Case{0, EFI_NOT_FOUND},
                       Case{0xFF, EFI_NOT_FOUND}}) {
    Booted b(DefaultScenario());
    DRIVER_VAR(b.sim.image(), mDisplaySettingValue) = c.value;
    const QueryRecord q = sim::Query(b.sim, b.controller, 1);
    EXPECT_EQ(q.status, c.status) << int(c.value);
    // The type GUID comes back on every outcome of instance 1.
    ASSERT_NE(q.typeGuid, nullptr);
    EXPECT_EQ(GuidText(*q.typeGuid), "18B95167-2ED8-447D-A65D-D0E5E6F5D989");
    if (c.status == EFI_SUCCESS) {
      ASSERT_EQ(q.blockBytes.size(), 84u);
      EXPECT_EQ(q.blockMemoryType, EfiACPIReclaimMemory);
      for (size_t i = 0; i < 84; ++i) EXPECT_EQ(q.blockBytes[i], i == 8 ? c.value : 0) << "byte " << i;
    } else {
      EXPECT_EQ(q.block, nullptr);
      EXPECT_EQ(q.blockSize, 0u);
    }
  }
}

TEST(Query, InstanceOneIsNotOfferedWithoutTheOverride) {
  Scenario s = DefaultScenario();
  s.displayPolicyOverride = false;
  Booted b(s);
  const QueryRecord q = sim::Query(b.sim, b.controller, 1);
  EXPECT_EQ(q.status, EFI_NOT_FOUND);
  EXPECT_EQ(q.block, nullptr);
  EXPECT_EQ(q.blockSize, 0u);
  ASSERT_NE(q.typeGuid, nullptr);
  EXPECT_EQ(GuidText(*q.typeGuid), "18B95167-2ED8-447D-A65D-D0E5E6F5D989");
}

TEST(Query, OtherInstancesAreNotFound) {
  Booted b(DefaultScenario());
  for (uint64_t instance : {2ULL, 3ULL, ~0ULL}) {
    const QueryRecord q = sim::Query(b.sim, b.controller, instance);
    EXPECT_EQ(q.status, EFI_NOT_FOUND);
    EXPECT_EQ(q.typeGuid, nullptr);
    EXPECT_EQ(reinterpret_cast<uint64_t>(q.block), kStale);
  }
}

TEST(Query, FailedBlockAllocationIsReported) {
  for (uint64_t instance : {0, 1}) {
    Scenario s = DefaultScenario();
    s.faults.push_back({"AllocatePool", 1, EFI_OUT_OF_RESOURCES, "PlatformToDriverQuery"});
    Booted b(s);
    const QueryRecord q = sim::Query(b.sim, b.controller, instance);
    EXPECT_EQ(q.status, EFI_OUT_OF_RESOURCES) << instance;
    EXPECT_EQ(q.blockSize, 0u);
    EXPECT_EQ(q.typeGuid == nullptr, instance == 0);
  }
}

TEST(Query, EachQueryGivesItsOwnBlock) {
  Booted b(DefaultScenario());
  QueryRecord first = sim::Query(b.sim, b.controller, 0);
  QueryRecord second = sim::Query(b.sim, b.controller, 0);
  ASSERT_EQ(first.status, EFI_SUCCESS);
  ASSERT_EQ(second.status, EFI_SUCCESS);
  EXPECT_NE(first.block, second.block);
  EXPECT_EQ(LiveOfType(b.sim.platform(), EfiACPIReclaimMemory), 2u);
  EXPECT_EQ(sim::Respond(b.sim, first), EFI_SUCCESS);
  EXPECT_EQ(LiveOfType(b.sim.platform(), EfiACPIReclaimMemory), 1u);
  EXPECT_EQ(sim::Respond(b.sim, second), EFI_SUCCESS);
  EXPECT_EQ(LiveOfType(b.sim.platform(), EfiACPIReclaimMemory), 0u);
  EXPECT_TRUE(b.sim.Leaks().empty());
}

TEST(Response, OutcomesAndWhetherTheBlockIsFreed) {
  struct Case {
    const char *what;
    bool nullController, nullInstance, unsupported, nullBlock;
    EFI_PLATFORM_CONFIGURATION_ACTION action;
    uint64_t status;
    bool freed;
  };
  const Case cases[] = {
      {"action none", false, false, false, false, EfiPlatformConfigurationActionNone, EFI_SUCCESS, true},
      {"stop controller", false, false, false, false, EfiPlatformConfigurationActionStopController, EFI_NOT_FOUND,
       false},
      {"null controller", true, false, false, false, EfiPlatformConfigurationActionNone, EFI_INVALID_PARAMETER,
       false},
      {"null instance", false, true, false, false, EfiPlatformConfigurationActionNone, EFI_INVALID_PARAMETER, false},
      {"unsupported controller", false, false, true, false, EfiPlatformConfigurationActionNone, EFI_NOT_FOUND, false},
      {"null block", false, false, false, true, EfiPlatformConfigurationActionNone, EFI_SUCCESS, false},
  };
  for (const Case &c : cases) {
    Scenario s = DefaultScenario();
    s.Part<DisplaySpec>().pci.push_back({"other", 0x1002, 0x1637, 0x030000, false, true});
    Booted b(s);
    QueryRecord q = sim::Query(b.sim, b.controller, 0);
    ASSERT_EQ(q.status, EFI_SUCCESS);
    EFI_HANDLE controller = c.nullController ? nullptr
                            : c.unsupported  ? b.sim.platform().Part<sim::DisplayState>().controllers[1].handle
                                             : b.controller;
    UINTN instance = 0;
    EFI_STATUS status = 0;
    b.sim.Run("response", [&] {
      status = b.protocol->Response(b.protocol, controller, nullptr, c.nullInstance ? nullptr : &instance,
                                    const_cast<EFI_GUID *>(q.typeGuid), c.nullBlock ? nullptr : q.block, 68,
                                    c.action);
    });
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(b.sim.platform().memory.Find(reinterpret_cast<uint64_t>(q.block)) == nullptr, c.freed) << c.what;
  }
}

TEST(Query, CallerBreakingTheContractIsReportedAsACrash) {
  Booted b(DefaultScenario());
  UINTN instance = 0, size = 0;
  void *block = nullptr;
  // Query writes to the GUID out-pointer without checking it for null, so the fault address is 0.
  // Run returns the crash as an outcome, which lets the test go on and inspect it.
  const RunResult r = b.sim.Run("query without a GUID out-pointer", [&] {
    (void)b.protocol->Query(b.protocol, b.controller, nullptr, &instance, nullptr, &block, &size);
  });
  EXPECT_EQ(r.outcome, Outcome::Crashed);
  EXPECT_EQ(r.faultAddress, 0u);
  ASSERT_TRUE(b.sim.abort.has_value());
  // The recorded phase is the label passed to Run, so a crash can be matched to the call that
  // caused it.
  EXPECT_EQ(b.sim.abortPhase, "query without a GUID out-pointer");
}
