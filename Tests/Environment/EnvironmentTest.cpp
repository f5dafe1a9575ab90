// The firmware environment helpers, called from inside a booted image.
#include "Guid/SmramMemory.h"
#include "Library/EnvironmentLib.h"
#include "Library/UefiGlobals.h"
#include "Guid/PcdTokenSpaces.h"
#include "SimTest.h"
#include "Host/Display/Scenario.h"
#include "Host/SpiFlash/Scenario.h"

using namespace sim;
using namespace simtest;

namespace {

constexpr EFI_GUID kHeapGuid = MakeGuid("D97D161A-16CD-4ADA-B9F6-AEC3F9FCCC2C");
// Marks the HOBs and entries that the search must pass over.
constexpr EFI_GUID kOtherGuid = MakeGuid("11111111-2222-3333-4444-555555555555");

}  // namespace

// Both calls go through the same out-pointer, which starts at 1 instead of null. After the miss it
// must read null, which shows that the function clears it on failure rather than leaving the
// caller's value in place.
TEST(Environment, ConfigurationTableLookup) {
  Simulation sim(DefaultScenario());
  sim.Start();
  // A table nobody publishes at start-up.
  static const EFI_GUID kTable = MakeGuid("0F0E0D0C-0B0A-0908-0706-050403020100");
  UINT64 frequency = 42;
  VOID *table = reinterpret_cast<VOID *>(1);
  EFI_STATUS missing = 0, found = 0;
  sim.Run("lookup", [&] { missing = DRIVER_FN(sim.image(), LookupConfigurationTable)(&kTable, &table); });
  EXPECT_EQ(missing, EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
  sim.platform().SetConfigurationTable(kTable, &frequency);
  sim.Run("lookup", [&] { found = DRIVER_FN(sim.image(), LookupConfigurationTable)(&kTable, &table); });
  EXPECT_EQ(found, EFI_SUCCESS);
  EXPECT_EQ(table, &frequency);
}

TEST(Environment, GuidHobSearchStepsOverOtherHobsAndFindsTheNext) {
  Scenario s = DefaultScenario();
  // The two heap HOBs sit at places 2 and 4, each behind another GUID, and the HOB at place 3 has
  // an empty payload. The walk therefore has to step by each HOB's own length to reach the last
  // one.
  s.hobs = {{kOtherGuid, {1, 2, 3}, true}, {kHeapGuid, {0xA1}, true}, {kOtherGuid, {}, false},
            {kHeapGuid, {0xB2, 0xB3}, false}};
  Simulation sim(s);
  sim.Start();
  std::vector<uint8_t> firstBytes;
  VOID *missing = reinterpret_cast<VOID *>(1);
  sim.Run("hobs", [&] {
    const DriverImage &img = sim.image();
    static constexpr EFI_GUID kAbsent = MakeGuid("99999999-2222-3333-4444-555555555555");
    missing = DRIVER_FN(img, FindFirstGuidHob)(&kAbsent);
    // The search resumes at the HOB after the match, so a match is not returned again. The loop
    // ends when a search gives null.
    for (const VOID *h = DRIVER_FN(img, FindFirstGuidHob)(&kHeapGuid); h != nullptr;
         h = DRIVER_FN(img, FindGuidHobFrom)(DRIVER_FN(img, GetNextHob)(h), &kHeapGuid)) {
      // A GUID HOB starts with an 8-byte generic header and a 16-byte GUID, so its data begins at
      // byte 24.
      firstBytes.push_back(static_cast<const uint8_t *>(h)[24]);
    }
  });
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(firstBytes, (std::vector<uint8_t>{0xA1, 0xB2}));
}

// The place test on ranges the SMRAM descriptor HOB gives: one that reaches past the
// top of the address space makes the HOB describe no SMRAM, so nothing is placed.
TEST(Environment, SmramPlaceFromTheDescriptorHob) {
  struct Case {
    const char *name;
    uint64_t start, size;
    SMRAM_PLACE insideRange, pastRange;
  };
  const Case cases[] = {
      {"a TSEG", 0x7F000000, 0x800000, SmramInside, SmramOutside},
      {"wrapping past the top", 0xFFFFFFFFFFFFF000, 0x2000, SmramPartly, SmramPartly},
      {"ending at the top", 0xFFFFFFFFFFFFF000, 0x1000, SmramPartly, SmramPartly},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> block(8 + sizeof(EFI_SMRAM_DESCRIPTOR), 0);
    block[0] = 1;
    EFI_SMRAM_DESCRIPTOR d{c.start, c.start, c.size, 0};
    std::memcpy(block.data() + 8, &d, sizeof d);
    Scenario s = DefaultScenario();
    s.smramHob = false;
    s.hobs = {{gEfiSmmSmramMemoryGuid, block, true}};
    Simulation sim(s);
    sim.Start();
    SMRAM_PLACE inside = SmramOutside, past = SmramInside;
    sim.Run("place", [&] {
      DRIVER_FN(sim.image(), LearnSmramRanges)();
      inside = DRIVER_FN(sim.image(), SmramPlace)(c.start + 0x800, 0x10);
      past = DRIVER_FN(sim.image(), SmramPlace)(c.start - 0x10, 0x8);
    });
    EXPECT_EQ(inside, c.insideRange);
    EXPECT_EQ(past, c.pastRange);
  }
}

TEST(Environment, ReadVariableWithSize) {
  Scenario s = DefaultScenario();
  std::vector<uint8_t> value(22);
  // The bytes run 0, 3, 6 up to 63, all different, so shifted or cut data would not compare equal.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 3);
  s.variables.push_back({u"Present", kPlatformVendorGuid, 7, value});
  Simulation sim(s);
  sim.Start();
  UINTN size = 99, missingSize = 99;
  VOID *buffer = nullptr, *missing = reinterpret_cast<VOID *>(1);
  std::vector<uint8_t> read;
  sim.Run("variables", [&] {
    missing = DRIVER_FN(sim.image(), ReadVariableWithSize)(u"Absent", &kPlatformVendorGuid, &missingSize);
    buffer = DRIVER_FN(sim.image(), ReadVariableWithSize)(u"Present", &kPlatformVendorGuid, &size);
    read.assign(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size);
  });
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(missingSize, 0u);
  EXPECT_EQ(size, 22u);
  EXPECT_EQ(read, value);
  // The buffer must still be allocated after the call returns, because it now belongs to the
  // caller.
  const Allocation *a = sim.platform().memory.Find(reinterpret_cast<uint64_t>(buffer));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->memoryType, EfiBootServicesData);
}

TEST(Environment, ReadVariableWithSizeFreesItsBufferWhenTheSecondReadFails) {
  Scenario s = DefaultScenario();
  s.variables.push_back({u"Present", kPlatformVendorGuid, 7, {1, 2, 3, 4}});
  s.faults.push_back({"GetVariable", 2, EFI_DEVICE_ERROR});
  Simulation sim(s);
  sim.Start();
  // Counted after start-up, so the image's own allocations cancel out and a buffer left behind by
  // the call would raise the number.
  const uint64_t before = sim.platform().memory.Live().size();
  UINTN size = 99;
  VOID *buffer = reinterpret_cast<VOID *>(1);
  sim.Run("variable", [&] { buffer = DRIVER_FN(sim.image(), ReadVariableWithSize)(u"Present", &kPlatformVendorGuid, &size); });
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(sim.platform().memory.Live().size(), before);
}

TEST(Environment, DevicePathEnd) {
  Simulation sim(DefaultScenario());
  // Both nodes have type 0x7F and length 4, stored low byte first. They differ in the sub-type
  // alone: 0x01 ends one instance, 0xFF ends the whole path, so a test of the type by itself is
  // not enough.
  const uint8_t endOfInstance[] = {0x7F, 0x01, 0x04, 0x00};
  const uint8_t endOfPath[] = {0x7F, 0xFF, 0x04, 0x00};
  EXPECT_FALSE(DRIVER_FN(sim.image(), IsDevicePathEnd)(endOfInstance));
  EXPECT_TRUE(DRIVER_FN(sim.image(), IsDevicePathEnd)(endOfPath));
  EXPECT_EQ(DRIVER_FN(sim.image(), NextDevicePathNode)(endOfPath), endOfPath + 4);
}

TEST(Environment, BitFieldReadIsOneByteAccess) {
  Scenario s = DefaultScenario();
  s.Part<DisplaySpec>().statusByte = 0x0C;
  Simulation sim(s);
  sim.Start();
  UINT8 whole = 0, bits = 0;
  sim.Run("read", [&] {
    whole = DRIVER_FN(sim.image(), MmioBitFieldRead8)(0xFE802002, 0, 7);
    bits = DRIVER_FN(sim.image(), MmioBitFieldRead8)(0xFE802002, 2, 3);
  });
  EXPECT_EQ(whole, 0x0C);
  EXPECT_EQ(bits, 3);
}

TEST(Environment, CatalogueTokensInDefinitionOrder) {
  Scenario s = DefaultScenario();
  s.Part<SpiFlashSpec>().catalogue.reset();  // only the three tokens below
  for (uint64_t token : {0x20000001ULL, 7ULL, 3ULL}) s.pcds.push_back({gFlashPartCatalogueTokenSpaceGuid, token, PcdKind::U32, 0, {}});
  Simulation sim(s);
  sim.Start();
  std::vector<UINTN> walk;
  sim.Run("tokens", [&] {
    UINTN t = 0;
    do {
      t = DRIVER_FN(sim.image(), GetNextCatalogueToken)(t);
      walk.push_back(t);
    } while (t != 0 && walk.size() < 10);
  });
  EXPECT_EQ(walk, (std::vector<UINTN>{0x20000001, 7, 3, 0}));
}
