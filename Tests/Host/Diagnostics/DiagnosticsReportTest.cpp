#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "Host/Report/Report.h"
#include "Protocol/SharedLists.h"

namespace {

// The boot run ends with this call, so a test that must touch the platform afterwards has to hold
// its own run.
nlohmann::json Report(const std::string &toml) {
  sim::BootRun run = sim::RunBoot(sim::LoadScenarioText(toml));
  return sim::ReportJson(run, false);
}

TEST(DiagnosticsReport, NamesRegisteredAddressesByTheirDriverVariable) {
  const nlohmann::json j = Report(R"(
[driver]
image_type = "runtime"
[address_registration]
protocol = "late"
[boot]
events = ["AddressRegistrationInstalled"]
)");
  ASSERT_EQ(j["address_registrations"].size(), 1u);
  EXPECT_EQ(j["address_registrations"][0]["action"], "register");
  EXPECT_EQ(j["address_registrations"][0]["variable"], "mAddressRegistration");
  // The scenario text sets neither the frequency nor the mask, so these two are what a boot gives
  // without them.
  EXPECT_EQ(j["tsc_frequency"], 3'600'000'000ULL);
  EXPECT_EQ(j["debug_mask"], "0x8000004F");
  EXPECT_EQ(j["shared_list_installed"], true);
  EXPECT_NE(std::find(j["configuration_tables"].begin(), j["configuration_tables"].end(),
                      "DBA6A7E3-BB57-4BE7-8AF8-D578DB7E5687"),
            j["configuration_tables"].end());
}

TEST(DiagnosticsReport, ShowsTheHaltAndTheHeapRecords) {
  const nlohmann::json j = Report(R"(
[[heap_hob]]
tag = 7
memory_kind = 8
payload = "01 02"
[[fault]]
service = "InstallProtocolInterface"
call = 2
)");
  EXPECT_EQ(j["outcome"], "halted");
  ASSERT_EQ(j["halts"].size(), 1u);
  EXPECT_EQ(j["halts"][0]["code"], "0x00080302");
  EXPECT_EQ(j["halts"][0]["port80"][0], "0x00080302");
  EXPECT_EQ(j["halts"][0]["port80"][1], "0x020000DE");
  EXPECT_EQ(j["halts"][0]["port80"].size(), 7u);
  // The install failed, so no other driver can find the list.
  EXPECT_TRUE(j["heap_list"].is_null());
  // The halted boot never reached the debug mask's user, and the report calls no driver code.
  EXPECT_TRUE(j["debug_mask"].is_null()) << j["debug_mask"];
}

TEST(DiagnosticsReport, ListsHeapRecordsInListOrder) {
  const nlohmann::json j = Report(R"(
[[heap_hob]]
tag = 7
memory_kind = 8
payload = "01 02"
[[heap_hob]]
tag = 9
)");
  ASSERT_EQ(j["heap_list"].size(), 2u);
  EXPECT_EQ(j["heap_list"][0]["tag"], "0x00000007");
  EXPECT_EQ(j["heap_list"][0]["payload_size"], 2);
  EXPECT_EQ(j["heap_list"][0]["node_memory_type"], "EfiRuntimeServicesData");
  EXPECT_EQ(j["heap_list"][1]["tag"], "0x00000009");
}

// A list longer than any fixed walk limit is walked to its head; one that goes round
// without coming back to its head is broken.
TEST(DiagnosticsReport, WalksTheHeapListToItsRealEnd) {
  std::string toml;
  for (int i = 0; i < 5000; ++i) toml += "[[heap_hob]]\n";
  sim::BootRun run = sim::RunBoot(sim::LoadScenarioText(toml));
  nlohmann::json j = sim::ReportJson(run, false);
  EXPECT_EQ(j["heap_list"].size(), 5000u);
  EXPECT_FALSE(j.contains("heap_list_broken"));
  // No record gives a tag, and the last one is reported with its index: 4999 is 0x1387.
  EXPECT_EQ(j["heap_list"][4999]["tag"], "0x00001387");

  void *iface = nullptr;
  ASSERT_EQ(run.sim->platform().protocols.Locate(gHeapListProtocolGuid, nullptr, &iface), EFI_SUCCESS);
  LIST_ENTRY *head = &static_cast<HEAP_LIST_PROTOCOL *>(iface)->ListHead;
  // The walk now goes from node 4999 to node 1 and never meets the head again.
  head->BackLink->ForwardLink = head->ForwardLink->ForwardLink;  // the last node points back into the list
  j = sim::ReportJson(run, false);
  EXPECT_EQ(j["heap_list_broken"], true);
  // Each node is still listed once; the second lap adds none.
  EXPECT_EQ(j["heap_list"].size(), 5000u);
}

struct BadKeyCase {
  const char *toml;
  const char *key;
  // Lets googletest print a failing case by its key instead of its raw bytes.
  friend void PrintTo(const BadKeyCase &c, std::ostream *os) { *os << c.key; }
};

class DiagnosticsKeys : public testing::TestWithParam<BadKeyCase> {};

TEST_P(DiagnosticsKeys, NameTheBadKey) {
  try {
    (void)sim::LoadScenarioText(GetParam().toml);
    FAIL() << "accepted";
  } catch (const sim::ScenarioError &e) {
    // The backquotes make the match exact: `cpu.pstate` would otherwise also be found inside
    // `cpu.pstates[0]`.
    EXPECT_NE(std::string(e.what()).find(std::string("`") + GetParam().key + "`"), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DiagnosticsKeys,
                         testing::Values(BadKeyCase{"[cpu]\npstate = 8\n", "cpu.pstate"},
                                         BadKeyCase{"[[cpu.pstates]]\nfid = 0x90\n", "cpu.pstates[0]"},
                                         BadKeyCase{"[address_registration]\nprotocol = \"soon\"\n",
                                                    "address_registration.protocol"},
                                         BadKeyCase{"[[heap_hob]]\nsignature = \"HEAPS\"\n", "heap_hob[0].signature"},
                                         BadKeyCase{"[tsc]\ntabel = 1\n", "tsc.tabel"}));

}  // namespace

// The TSC frequency is what the configuration table holds, as another driver reads it:
// the driver's own, an earlier driver's, and none once its memory went back.
TEST(DiagnosticsReport, TheTscFrequencyIsTheTablesEightBytes) {
  const struct {
    const char *name;
    const char *toml;
    std::optional<uint64_t> hz;
  } cases[] = {
      {"the driver's table", "", 3'600'000'000ULL},
      {"an earlier driver's table", "[tsc]\ntable = 1234\n", 1234},
      {"reclaimed at ExitBootServices", "[boot]\nevents = [\"ExitBootServices\"]\n", std::nullopt},
  };
  for (const auto &c : cases) {
    const nlohmann::json j = Report(c.toml);
    if (c.hz) {
      EXPECT_EQ(j["tsc_frequency"], *c.hz) << c.name;
    } else {
      EXPECT_TRUE(j["tsc_frequency"].is_null()) << c.name << ": " << j["tsc_frequency"];
    }
  }
}
