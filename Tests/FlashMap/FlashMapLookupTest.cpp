// Flash device map lookups as a caller of the driver's map functions sees them.
#include "FlashFixture.h"
#include "SimTest.h"
#include "Tests/DriverGlobals.h"

using namespace flashtest;

namespace {

// EFI_UNSUPPORTED as a 64-bit number: the error bit plus 3. FlashMapGetBaseAddress returns an
// address and has no separate status, so this value arrives in place of the address.
constexpr uint64_t kUnsupportedAsAddress = 0x8000000000000003ULL;
const std::string kVolumeAt = Region("volume", 0x10000, 0x20000, "volume_header_length = 0x48");

// Results of one call to each lookup. The counter starts at 0xEE, so a count that was never
// written can be told from a count of 0.
struct Results {
  EFI_STATUS count, entry, region, byId;
  uint64_t regionBase, baseAddress;
  UINTN counted = 0xEE;
};

Results LookUp(sim::Simulation &sim) {
  Results r{};
  sim.Run("lookups", [&] {
    auto &img = sim.image();
    UINT8 id[16] = {};
    UINT64 offset = 0, size = 0, base = 0;
    UINT32 attributes = 0;
    r.count = DRIVER_FN(img, FlashMapCountEntries)(&r.counted);
    // Instances are numbered from 1, so this asks for the first volume entry.
    r.entry = DRIVER_FN(img, FlashMapGetEntry)(&gVolumeRegionTypeGuid, 1, id, &offset, &size, &attributes);
    r.region = DRIVER_FN(img, FlashMapGetRegion)(&gVolumeRegionTypeGuid, &base, &size);
    r.regionBase = DRIVER_FN(img, FlashMapGetRegionBase)(&gVolumeRegionTypeGuid);
    const UINT8 zero[16] = {};
    r.byId = DRIVER_FN(img, FlashMapGetRegionById)(zero, &base, &size);
    r.baseAddress = DRIVER_FN(img, FlashMapGetBaseAddress)();
  });
  return r;
}

struct FailureCase {
  const char *name;
  std::string toml;
  // FlashMapGetEntry is expected to return the same status, except where the count succeeds with
  // no entries; it then gives EFI_NOT_FOUND.
  EFI_STATUS count;  // FlashMapCountEntries and FlashMapGetEntry
  bool baseAddressIsHeaderValue;
};

class MapFailures : public testing::TestWithParam<FailureCase> {};

// The lookups disagree about a damaged map. Counting reports why it failed, the region lookups
// turn each failure into EFI_NOT_FOUND or 0, and the base address is still taken from a header
// whose checksum or entry layout is bad. It is 0 with a zero PCD or a wrong signature.
TEST_P(MapFailures, LookupsFailAsTheHeaderDictates) {
  const FailureCase &c = GetParam();
  sim::Simulation sim(sim::LoadScenarioText(c.toml));
  sim.Start();
  const Results r = LookUp(sim);
  EXPECT_EQ(r.count, c.count);
  EXPECT_EQ(r.entry, c.count == EFI_SUCCESS ? EFI_NOT_FOUND : c.count);
  EXPECT_EQ(r.region, EFI_NOT_FOUND);
  EXPECT_EQ(r.regionBase, 0u);
  EXPECT_EQ(r.byId, EFI_NOT_FOUND);
  EXPECT_EQ(r.baseAddress, c.baseAddressIsHeaderValue ? FlashBase(sim) : 0u);
  if (c.count == EFI_SUCCESS) EXPECT_EQ(r.counted, 0);
  else EXPECT_EQ(r.counted, 0xEE) << "a failed count leaves the caller's variable alone";
}

// Entries that start at or past the end of the map make an empty map, not an error. With map_size
// 0x50, an offset of 0x50 leaves 0 bytes, and 0x60 would give minus 0x10, which must not wrap
// round to a huge unsigned size. Both count 0 entries with success. An unusable entry size, or an
// area that is not a whole number of entries, gives EFI_NOT_FOUND.
INSTANTIATE_TEST_SUITE_P(
    Table, MapFailures,
    testing::Values(
        FailureCase{"PcdZero", Flash("pcd = 0\n" + kVolumeAt), EFI_NOT_FOUND, false},
        FailureCase{"BadSignature", Flash("[flash.map]\nsignature = \"RVMQ\"\n" + kVolumeAt), EFI_NOT_FOUND, false},
        FailureCase{"BadChecksum", Flash("[flash.map]\nchecksum = \"bad\"\n" + kVolumeAt), EFI_SECURITY_VIOLATION, true},
        FailureCase{"EntriesOffsetAtMapSize", Flash("[flash.map]\nentries_offset = 0x50\nmap_size = 0x50\n" + kVolumeAt),
                    EFI_SUCCESS, true},
        FailureCase{"EntriesOffsetAboveMapSize",
                    Flash("[flash.map]\nentries_offset = 0x60\nmap_size = 0x50\n" + kVolumeAt), EFI_SUCCESS, true},
        FailureCase{"EntrySizeZero", Flash("[flash.map]\nentry_size = 0\nmap_size = 80\n" + kVolumeAt), EFI_NOT_FOUND,
                    true},
        FailureCase{"EntrySize51", Flash("[flash.map]\nentry_size = 51\nmap_size = 79\n" + kVolumeAt), EFI_NOT_FOUND,
                    true},
        FailureCase{"AreaNotWholeEntries", Flash("[flash.map]\nmap_size = 81\n" + kVolumeAt), EFI_NOT_FOUND, true}),
    [](const auto &info) { return std::string(info.param.name); });

// Of the three entries the first is ignored, which leaves a count of 2. Volume instance 1 is then
// the entry at 0x3000, and instance 2 does not exist.
TEST(FlashMapLookup, IgnoredEntriesTakeNoInstanceAndAreNotCounted) {
  sim::Simulation sim(sim::LoadScenarioText(Flash(Region("volume", 0x1000, 0x100, "ignore = true\nattributes = 0x10") +
                                                  Region("version", 0x2000, 0x100) +
                                                  Region("volume", 0x3000, 0x200, "attributes = 0x10"))));
  sim.Start();
  UINTN count = 0;
  UINT8 id[16];
  UINT64 offset = 0, size = 0, base = 0, regionSize = 0;
  UINT32 attributes = 0;
  EFI_STATUS second = 0;
  sim.Run("lookups", [&] {
    // A failing ASSERT inside the lambda leaves the lambda but not the test, so the checks below
    // still run, on the starting values.
    ASSERT_EQ(DRIVER_FN(sim.image(), FlashMapCountEntries)(&count), EFI_SUCCESS);
    ASSERT_EQ(DRIVER_FN(sim.image(), FlashMapGetEntry)(&gVolumeRegionTypeGuid, 1, id, &offset, &size, &attributes),
              EFI_SUCCESS);
    second = DRIVER_FN(sim.image(), FlashMapGetEntry)(&gVolumeRegionTypeGuid, 2, id, &offset, &size, &attributes);
    ASSERT_EQ(DRIVER_FN(sim.image(), FlashMapGetRegion)(&gVolumeRegionTypeGuid, &base, &regionSize), EFI_SUCCESS);
  });
  EXPECT_EQ(count, 2);
  EXPECT_EQ(offset, 0x3000u) << "instance 1 is the entry after the ignored one; Offset comes back raw";
  EXPECT_EQ(size, 0x200u);
  EXPECT_EQ(attributes, 0x10u) << "other attribute bits pass through";
  EXPECT_EQ(second, EFI_NOT_FOUND);
  // FlashMapGetRegion adds the flash base, while FlashMapGetEntry above returned the bare offset
  // 0x3000.
  EXPECT_EQ(base, FlashBase(sim) + 0x3000);
}

// The flash window is the 1 MiB below 4 GiB here, from FlashBaseAddress to the top of
// its 16 MiB decode window: a region or a MapSize that runs past it, by any amount or
// by wrapping, is refused as a bad checksum is, and the region lookups find nothing.
TEST(FlashMapLookup, TheMapAndEachRegionLieInsideTheFlashWindow) {
  struct Case {
    const char *name;
    const char *map;             // [flash.map] keys
    const char *offset, *size;   // of the one volume region
    EFI_STATUS count, entry;
  } cases[] = {
      {"region ends at the window's end", "", "0xFF000", "0x1000", EFI_SUCCESS, EFI_SUCCESS},
      {"region ends one below it", "", "0xFF000", "0xFFF", EFI_SUCCESS, EFI_SUCCESS},
      {"region ends one above it", "", "0xFF000", "0x1001", EFI_SUCCESS, EFI_SECURITY_VIOLATION},
      {"region starts one above it", "", "0x100001", "0", EFI_SUCCESS, EFI_SECURITY_VIOLATION},
      {"offset wraps", "", "-4096", "0x2000", EFI_SUCCESS, EFI_SECURITY_VIOLATION},
      {"size wraps", "", "0x1000", "-2048", EFI_SUCCESS, EFI_SECURITY_VIOLATION},
      {"offset 0x10000000", "", "0x10000000", "0x1000", EFI_SUCCESS, EFI_SECURITY_VIOLATION},
      {"MapSize ends at the window's end", "map_size = 0xFF000\nentry_size = 0xFEFE4\n", "0x10000", "0x100",
       EFI_SUCCESS, EFI_SUCCESS},
      {"MapSize ends one below it", "map_size = 0xFEFFF\nentry_size = 0xFEFE3\n", "0x10000", "0x100", EFI_SUCCESS,
       EFI_SUCCESS},
      {"MapSize ends one above it", "map_size = 0xFF001\nentry_size = 0xFEFE5\n", "0x10000", "0x100",
       EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION},
      {"MapSize of 2 GiB", "map_size = 0x80000000\nentry_size = 0x7FFFFFE4\n", "0x10000", "0x100",
       EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION},
      {"FlashBaseAddress at 4 GiB", "flash_base = 0x100000000\n", "0x10000", "0x100", EFI_SECURITY_VIOLATION,
       EFI_SECURITY_VIOLATION},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Simulation sim(sim::LoadScenarioText(Flash(std::string("[flash.map]\n") + c.map +
                                                    "[[flash.region]]\ntype = \"volume\"\noffset = " + c.offset +
                                                    "\nsize = " + c.size + "\n")));
    ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
    UINTN count = 0;
    UINT8 id[16];
    UINT64 offset = 0, size = 0, base = 0;
    UINT32 attributes = 0;
    EFI_STATUS counted = 0, entry = 0, region = 0;
    sim.Run("lookups", [&] {
      counted = DRIVER_FN(sim.image(), FlashMapCountEntries)(&count);
      entry = DRIVER_FN(sim.image(), FlashMapGetEntry)(&gVolumeRegionTypeGuid, 1, id, &offset, &size, &attributes);
      region = DRIVER_FN(sim.image(), FlashMapGetRegion)(&gVolumeRegionTypeGuid, &base, &size);
    });
    EXPECT_EQ(counted, c.count);
    EXPECT_EQ(entry, c.entry);
    EXPECT_EQ(region, c.entry == EFI_SUCCESS ? EFI_SUCCESS : EFI_NOT_FOUND);
    if (region == EFI_SUCCESS) EXPECT_EQ(base, FlashBase(sim) + std::stoull(c.offset, nullptr, 16));
    else EXPECT_EQ(base, 0u) << "a refused region leaves the caller's variables alone";
    simtest::ExpectFlagged(sim.platform(), nullptr);
    EXPECT_TRUE(sim.platform().bus.Strays().empty());
  }
}

// The instance number is checked before the map is looked for; otherwise this would return
// EFI_NOT_FOUND.
TEST(FlashMapLookup, InstanceZeroIsInvalidEvenWithoutAMap) {
  sim::Simulation sim(sim::DefaultScenario());
  sim.Start();
  EFI_STATUS s = 0;
  UINT8 id[16];
  UINT64 offset, size;
  UINT32 attributes;
  sim.Run("lookup", [&] {
    s = DRIVER_FN(sim.image(), FlashMapGetEntry)(&gVolumeRegionTypeGuid, 0, id, &offset, &size, &attributes);
  });
  EXPECT_EQ(s, EFI_INVALID_PARAMETER);
}

// The last two regions carry the same ID, and the one at 0x4000 comes first in the map, so it
// wins. The volume and the region with no ID given are passed over.
TEST(FlashMapLookup, ByIdFindsTheFirstMatchInMapOrderAndSkipsOtherTypes) {
  const std::string id = "id = \"01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\"";
  sim::Simulation sim(sim::LoadScenarioText(Flash(Region("volume", 0x1000, 0x100) + Region("flash-map-id", 0x2000, 0x10) +
                                                  Region("flash-map-id", 0x4000, 0x20, id) +
                                                  Region("flash-map-id", 0x8000, 0x40, id))));
  sim.Start();
  UINT64 base = 0, size = 0;
  EFI_STATUS found = 0, missing = 0;
  sim.Run("lookup", [&] {
    UINT8 want[16] = {1};
    found = DRIVER_FN(sim.image(), FlashMapGetRegionById)(want, &base, &size);
    // The ID now differs in its last byte alone, so a comparison that stops short of 16 bytes
    // would wrongly match.
    want[15] = 9;
    missing = DRIVER_FN(sim.image(), FlashMapGetRegionById)(want, &base, &size);
  });
  EXPECT_EQ(found, EFI_SUCCESS);
  EXPECT_EQ(base, FlashBase(sim) + 0x4000);
  EXPECT_EQ(size, 0x20u);
  EXPECT_EQ(missing, EFI_NOT_FOUND);
}

// Counts do not wrap: a map of 256 usable entries is not an empty one.
TEST(FlashMapLookup, ManyEntriesAreCountedInFullAndTheIdRegionIsFound) {
  // 255 is the largest count that fits in one byte, while 256 and 512 would both wrap to 0 there.
  for (const UINTN entries : {UINTN{255}, UINTN{256}, UINTN{512}}) {
    SCOPED_TRACE(entries);
    std::string regions;
    // Starting at 1 adds one region fewer than the total. The ID region then completes the number
    // and sits last, so the search has to pass all the others to reach it.
    for (UINTN i = 1; i < entries; ++i) regions += Region("version", 0x10000, 0x100);
    regions += Region("flash-map-id", 0x20000, 0x100);
    sim::Simulation sim(sim::LoadScenarioText(Flash(regions)));
    sim.Start();
    // The image has already looked this region up during start-up; the test makes no lookup call
    // for it.
    EXPECT_EQ(DRIVER_VAR(sim.image(), mNullIdRegionBase), FlashBase(sim) + 0x20000);
    UINTN counted = 0;
    sim.Run("count", [&] { (void)DRIVER_FN(sim.image(), FlashMapCountEntries)(&counted); });
    EXPECT_EQ(counted, entries);
  }
}

TEST(FlashMapLookup, OnlyOtherTypesGiveNotFoundById) {
  sim::Simulation sim(sim::LoadScenarioText(Flash(Region("volume", 0x1000, 0x100) + Region("version", 0x2000, 0x100))));
  sim.Start();
  EXPECT_EQ(LookUp(sim).byId, EFI_NOT_FOUND);
}

struct ExitCase {
  const char *name;
  bool inSmm;
};

class AfterExitBootServices : public testing::TestWithParam<ExitCase> {};

// Outside SMM the lookups must give up after ExitBootServices without touching the map, while in
// SMM they go on working with the same results as before.
TEST_P(AfterExitBootServices, LookupsStopOutsideSmmOnly) {
  std::string toml = Flash(Region("flash-map-id", 0, 0x100) + kVolumeAt);
  if (GetParam().inSmm) toml += "[smm]\nin_smm = true\n";
  sim::Simulation sim(sim::LoadScenarioText(toml));
  sim.Start();
  sim.Drive("ExitBootServices");
  // The call table may have no entry for a service not called yet, and at() would throw for it, so
  // a missing entry is taken as 0.
  const auto pcdReadsBefore = sim.platform().CallCounts().count("Pcd.Get64") ? sim.platform().CallCounts().at("Pcd.Get64") : 0;
  EFI_STATUS region = 0, byId = 0;
  UINT64 regionBase = 0, baseAddress = 0;
  sim.Run("lookups", [&] {
    UINT64 b, s;
    const UINT8 zero[16] = {};
    region = DRIVER_FN(sim.image(), FlashMapGetRegion)(&gVolumeRegionTypeGuid, &b, &s);
    byId = DRIVER_FN(sim.image(), FlashMapGetRegionById)(zero, &b, &s);
    regionBase = DRIVER_FN(sim.image(), FlashMapGetRegionBase)(&gVolumeRegionTypeGuid);
    baseAddress = DRIVER_FN(sim.image(), FlashMapGetBaseAddress)();
  });
  // This at() has no such guard, so it needs at least one Pcd.Get64 call by now, from start-up if
  // the lookups make none.
  const auto pcdReads = sim.platform().CallCounts().at("Pcd.Get64") - pcdReadsBefore;
  if (GetParam().inSmm) {
    EXPECT_EQ(region, EFI_SUCCESS);
    EXPECT_EQ(byId, EFI_SUCCESS);
    EXPECT_EQ(regionBase, FlashBase(sim) + 0x10000);
    EXPECT_EQ(baseAddress, FlashBase(sim));
  } else {
    EXPECT_EQ(region, EFI_NOT_FOUND);
    EXPECT_EQ(byId, EFI_NOT_FOUND);
    EXPECT_EQ(regionBase, 0u);
    EXPECT_EQ(baseAddress, kUnsupportedAsAddress);
    EXPECT_EQ(pcdReads, 0u) << "after ExitBootServices no lookup reads the map";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, AfterExitBootServices,
                         testing::Values(ExitCase{"Dxe", false}, ExitCase{"Smm", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The notification closes its own event, so the finaliser has to see that and leave it alone.
// Closing an event twice would pass a handle that is no longer valid.
TEST(FlashMapLookup, ExitBootServicesEventIsClosedByItsNotificationAndNotAgainByTheFinaliser) {
  sim::Simulation sim(sim::LoadScenarioText(Flash(kVolumeAt)));
  sim.Start();
  const size_t openAfterStart = sim.platform().events.Open().size();
  sim.Drive("ExitBootServices");
  // Checked as fewer rather than exactly one fewer, since other notifications may close events on
  // the same signal.
  EXPECT_LT(sim.platform().events.Open().size(), openAfterStart);
  EXPECT_TRUE(DRIVER_VAR(sim.image(), mBootServicesExited));
  // Taken after the notification and before the finaliser, so a close made by the finaliser would
  // change the number.
  const auto closes = sim.platform().CallCounts().at("CloseEvent");
  sim.Run("finalisers", [&] { DRIVER_FN(sim.image(), FlashMapFinalize)(); });
  EXPECT_EQ(sim.platform().CallCounts().at("CloseEvent"), closes);
}

}  // namespace
