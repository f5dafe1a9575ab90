// The six display IDs of instance 0 in every combination of build setting, status
// byte, connector table and user choice, and the handling of malformed choices.
#include "Driver/DisplayConfig.h"
#include "Host/Display/GraphicsDriver.h"
#include "SimTest.h"
#include "Host/Display/Scenario.h"

using namespace sim;
using namespace simtest;

namespace {

using Ids = std::vector<uint32_t>;
// The two default lists differ only in where 0x80010400 stands: at the front, or behind the four
// 0x800103xx outputs. 0x80010100 is last in both.
const Ids kPanelFirst = {0x80010400, 0x80010300, 0x80010301, 0x80010302, 0x80010303, 0x80010100};
const Ids kPanelLater = {0x80010300, 0x80010301, 0x80010302, 0x80010303, 0x80010400, 0x80010100};

// One boot and one instance 0 Query. The expected list has six entries, with zeros in the slots
// the driver leaves unused.
struct PriorityCase {
  const char *what;
  bool override;
  std::optional<uint8_t> statusByte;
  // Connector types in table order. The third hex byte of an ID follows from the type and the
  // lowest byte counts up within that class: types 10, 11, 1 give 0x80010400, 0x80010401,
  // 0x80010402, while 1, 0, 4, 9 give 0x80010400, 0x80010300, 0x80010301, 0x80010100.
  std::vector<uint8_t> connectors;  // empty: no platform information protocol
  std::vector<uint32_t> userChoice;
  Ids expected;
};

// GoogleTest finds this by argument-dependent lookup, so a failure prints the case's name instead
// of the raw bytes of the struct.
void PrintTo(const PriorityCase &c, std::ostream *os) { *os << c.what; }

Scenario Build(const PriorityCase &c) {
  Scenario s = DefaultScenario();
  s.displayPolicyOverride = c.override;
  s.Part<DisplaySpec>().statusByte = c.statusByte;
  if (!c.connectors.empty()) {
    PlatformInfoSpec info;
    for (size_t i = 0; i < c.connectors.size(); ++i) {
      info.connectors.push_back({i + 1 == c.connectors.size() ? 0x80000000U : 0U, c.connectors[i]});
    }
    s.Part<DisplaySpec>().platformInfo = info;
  }
  if (!c.userChoice.empty()) s.variables.push_back({u"UserVgaSelection", kPlatformVendorGuid, 7, AdrDevicePath(c.userChoice)});
  return s;
}

Ids QueryIds(Simulation &sim) {
  const QueryRecord q = sim::Query(sim, sim.platform().Part<sim::DisplayState>().controllers.front().handle, 0);
  EXPECT_EQ(q.status, EFI_SUCCESS);
  return DisplayIds(q);
}

class Priority : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(Priority, SixIdsInOrder) {
  const PriorityCase &c = GetParam();
  Simulation sim(Build(c));
  ASSERT_EQ(sim.Start().outcome, Outcome::Completed);
  // What start-up published stays; every temporary buffer of the Query is gone again.
  const size_t published = LiveOfType(sim.platform(), EfiBootServicesData);
  // The instance 0 block is ACPI reclaim memory, so it does not disturb this count of
  // boot-services data, which covers only the Query's working buffers.
  EXPECT_EQ(QueryIds(sim), c.expected) << c.what;
  EXPECT_EQ(LiveOfType(sim.platform(), EfiBootServicesData), published) << c.what;
  EXPECT_TRUE(sim.Leaks().empty()) << c.what;
}

// A user choice trades places with the first entry; the others do not shift. With 0x80010302
// chosen, the default list 400, 300, 301, 302, 303, 100 (low digits) becomes 302, 300, 301, 400,
// 303, 100. A choice that the table's list lacks brings in the whole default list, and one that
// neither list has leaves that default list unchanged. With the override on, neither table nor
// choice has an effect.
const PriorityCase kCases[] = {
    {"override, no status", true, std::nullopt, {}, {}, kPanelFirst},
    {"override, status 0x02", true, 0x02, {}, {}, kPanelFirst},
    {"override, status 0xFE", true, 0xFE, {}, {}, kPanelFirst},
    {"override, status 0xFF", true, 0xFF, {}, {}, kPanelFirst},
    {"override, status 0x00", true, 0x00, {}, {}, kPanelLater},
    {"override, status 0xFD", true, 0xFD, {}, {}, kPanelLater},
    {"override ignores table and choice", true, 0x00, {1, 0, 4, 9}, {0x80010301}, kPanelLater},
    {"override ignores table and choice, panel first", true, 0x02, {0, 0, 9}, {0x80010100}, kPanelFirst},
    {"table, no choice", false, 0x00, {1, 0, 4, 9}, {}, {0x80010400, 0x80010300, 0x80010301, 0x80010100, 0, 0}},
    {"table, choice in it", false, 0x00, {1, 0, 4, 9}, {0x80010301},
     {0x80010301, 0x80010300, 0x80010400, 0x80010100, 0, 0}},
    {"table, choice only in the default list", false, 0x00, {1, 0, 4, 9}, {0x80010302},
     {0x80010302, 0x80010300, 0x80010301, 0x80010400, 0x80010303, 0x80010100}},
    {"table, choice in neither list", false, 0x00, {1, 0, 4, 9}, {0x80010200}, kPanelFirst},
    {"three panels", false, std::nullopt, {10, 11, 1}, {}, {0x80010400, 0x80010401, 0x80010402, 0, 0, 0}},
    {"type 14 is not counted", false, std::nullopt, {14, 1, 14}, {}, {0x80010400, 0, 0, 0, 0, 0}},
    {"unclassified type is counted", false, std::nullopt, {2, 0}, {}, {0x80010300, 0, 0, 0, 0, 0}},
    {"unclassified type, choice in slot 0", false, std::nullopt, {2, 0}, {0x80010300},
     {0x80010300, 0, 0, 0, 0, 0}},
    {"more than six classified entries keep the first six", false, std::nullopt, {0, 0, 0, 0, 0, 1, 9, 4},
     {0x80010400}, {0x80010400, 0x80010301, 0x80010302, 0x80010303, 0x80010304, 0x80010300}},
    {"no platform protocol", false, std::nullopt, {}, {}, kPanelFirst},
    {"no platform protocol, choice", false, std::nullopt, {}, {0x80010303},
     {0x80010303, 0x80010300, 0x80010301, 0x80010302, 0x80010400, 0x80010100}},
    {"last of two _ADR nodes wins", false, std::nullopt, {}, {0x80010300, 0x80010100},
     {0x80010100, 0x80010300, 0x80010301, 0x80010302, 0x80010303, 0x80010400}},
};

INSTANTIATE_TEST_SUITE_P(AllCombinations, Priority, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PriorityCase> &info) {
                           std::string name = info.param.what;
                           // Parameterised test names may hold only letters, digits and
                           // underscores, so "override, status 0x02" becomes
                           // override__status_0x02. Names must still differ after this
                           // replacement. The cast matters because isalnum is undefined for
                           // negative char values.
                           for (char &ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// Boots anew with the given raw bytes as the variable. The override is off, since it would ignore
// the choice, and no connector table is set, so the result is the default list with or without the
// trade.
Ids WithVariable(const std::vector<uint8_t> &value) {
  Scenario s = DefaultScenario();
  s.displayPolicyOverride = false;
  s.variables.push_back({u"UserVgaSelection", kPlatformVendorGuid, 7, value});
  Simulation sim(s);
  sim.Start();
  return QueryIds(sim);
}

}  // namespace

// A choice of 0x80010303 moves the last external output to the front when the value is
// read as intended; a malformed value must leave the default list as it is.
TEST(UserVgaSelection, MalformedValuesGiveNoChoice) {
  // The default list after 0x80010303, its fifth entry, has traded places with 0x80010400 at the
  // front.
  const Ids chosen = {0x80010303, 0x80010300, 0x80010301, 0x80010302, 0x80010400, 0x80010100};
  struct Case {
    const char *what;
    std::vector<uint8_t> value;
    Ids expected;
  };
  // A device path node starts with type, subtype and a little-endian 16-bit length that includes
  // these four header bytes. So 02 03 08 00 is an eight-byte _ADR node, 03 03 01 80 its ID
  // 0x80010303, and 7F FF 04 00 the end node. In several cases a good _ADR node comes before the
  // damage: the path has to be well formed up to its end node before any of it counts as a choice.
  const Case cases[] = {
      {"well formed", {0x02, 0x03, 0x08, 0x00, 0x03, 0x03, 0x01, 0x80, 0x7F, 0xFF, 0x04, 0x00}, chosen},
      {"end-of-instance does not end the walk",
       {0x7F, 0x01, 0x04, 0x00, 0x02, 0x03, 0x08, 0x00, 0x03, 0x03, 0x01, 0x80, 0x7F, 0xFF, 0x04, 0x00}, chosen},
      {"_ADR of length 12 is passed over",
       {0x02, 0x03, 0x0C, 0x00, 0x03, 0x03, 0x01, 0x80, 0, 0, 0, 0, 0x7F, 0xFF, 0x04, 0x00}, kPanelFirst},
      {"node length 0 would never advance", {0x02, 0x03, 0x00, 0x00, 0x03, 0x03, 0x01, 0x80, 0x7F, 0xFF, 0x04, 0x00},
       kPanelFirst},
      {"node length 3 is shorter than a header", {0x01, 0x01, 0x03, 0x00, 0x7F, 0xFF, 0x04, 0x00}, kPanelFirst},
      {"node runs past the data", {0x02, 0x03, 0x08, 0x00, 0x03, 0x03, 0x01, 0x80, 0x01, 0x01, 0x40, 0x00},
       kPanelFirst},
      {"_ADR node cut short by the end of the data", {0x02, 0x03, 0x08, 0x00, 0x03, 0x03}, kPanelFirst},
      {"no end node", {0x02, 0x03, 0x08, 0x00, 0x03, 0x03, 0x01, 0x80}, kPanelFirst},
      {"empty value", {}, kPanelFirst},
  };
  for (const Case &c : cases) EXPECT_EQ(WithVariable(c.value), c.expected) << c.what;
}

TEST(UserVgaSelection, NothingCarriesOverBetweenQueries) {
  Scenario s = DefaultScenario();
  s.displayPolicyOverride = false;
  s.variables.push_back({u"UserVgaSelection", kPlatformVendorGuid, 7, AdrDevicePath({0x80010100})});
  Simulation sim(s);
  sim.Start();
  EXPECT_EQ(QueryIds(sim).front(), 0x80010100u);
  // The variable goes away while the same image keeps running. A choice or a reordered list kept
  // from the first Query would show up in the second one.
  sim.platform().variables.Delete(u"UserVgaSelection", kPlatformVendorGuid);
  EXPECT_EQ(QueryIds(sim), kPanelFirst);
}

TEST(DisplayStatusByte, ReadOnceWithOneByteAccessPerQuery) {
  Simulation sim(DefaultScenario());
  sim.Start();
  // Start-up has already filled part of the trace, so only events from this position on belong to
  // the Query.
  const size_t before = sim.platform().trace.Events().size();
  QueryIds(sim);
  size_t reads = 0;
  const auto &events = sim.platform().trace.Events();
  for (size_t i = before; i < events.size(); ++i) {
    if (events[i].kind == TraceKind::Mmio && events[i].a == 0xFE802002) {
      ++reads;
      EXPECT_EQ(events[i].c, 1u) << "one byte, read only";
    }
  }
  EXPECT_EQ(reads, 1u);
}

TEST(ConnectorTable, OnlyFlagsOfExactly0x80000000EndTheTable) {
  Scenario s = DefaultScenario();
  s.displayPolicyOverride = false;
  s.Part<DisplaySpec>().platformInfo = PlatformInfoSpec{true, {{0x80000001, 1}, {0x00000000, 0}, {0x80000000, 9}, {0x80000000, 4}}};
  Simulation sim(s);
  sim.Start();
  EXPECT_EQ(QueryIds(sim), (Ids{0x80010400, 0x80010300, 0x80010100, 0, 0, 0}));
}
