// What a person reads in the report and a script in the JSON: the display inputs that
// went in, the controllers asked about or skipped, and what the driver handed back.
#include "Host/Display/State.h"
#include "Host/Report/Report.h"

#include <nlohmann/json.hpp>

#include "SimTest.h"

using namespace simtest;

namespace {

const char *kScenario = R"(
[[pci]]
name = "igpu"
[[pci]]
name = "dgpu"
vendor = 0x1002
device = 0x73FF
[[pci]]
name = "nic"
vendor = 0x8086
device = 0x1533
class = 0x020000
[display]
status_byte = 0x00
user_choice = [0x80010301]
[platform_info]
connectors = [{type = 1}, {type = 0, flags = 0x80000000}]
[[heap_hob]]
payload = "01 02 03"
[boot]
query_instances = [0, 1]
)";

TEST(ReadableReport, TextShowsTheDisplayInputsAndEveryController) {
  const sim::BootRun run = sim::RunBoot(Toml(kScenario));
  std::ostringstream out;
  sim::ReportText(run, false, out);
  const std::string text = out.str();
  for (const char *line : {
           "status byte (0xFE802002): 0x00 read 1 time(s); bit 1 clear",
           "connector table: type 1, type 0 (end)",
           "user choice (UserVgaSelection): 0x80010301 external digital 1",
           "igpu (0x1002:0x1636) instance 1: EFI_SUCCESS, type 18B95167-2ED8-447D-A65D-D0E5E6F5D989, 84-byte block",
           "dgpu (0x1002:0x73FF) instance 0: EFI_NOT_FOUND",
           "nic 0x8086:0x1533 class 0x020000: not a display controller, skipped",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("nic (0x8086"), std::string::npos) << "the nic is never queried";
}

TEST(ReadableReport, JsonTellsAnUnwrittenBlockPointerFromNullAndShowsHeapPayloads) {
  const nlohmann::json j = sim::ReportJson(sim::RunBoot(Toml(kScenario)), false);
  ASSERT_EQ(j["queries"].size(), 4u);
  EXPECT_TRUE(j["queries"][0]["block_pointer"].is_string());
  EXPECT_NE(j["queries"][0]["block_pointer"], "not written");
  EXPECT_EQ(j["queries"][2]["block_pointer"], "not written");
  EXPECT_EQ(j["queries"][2]["vendor"], "0x1002");
  EXPECT_EQ(j["queries"][2]["device"], "0x73FF");
  EXPECT_EQ(j["display"]["status_byte_reads"], nlohmann::json::array({"0x00"}));
  EXPECT_EQ(j["display"]["status_byte_bit1"], false);
  EXPECT_EQ(j["display"]["user_choice"]["display_ids"], nlohmann::json::array({"0x80010301"}));
  EXPECT_EQ(j["display"]["connector_table"][1]["flags"], "0x80000000");
  EXPECT_EQ(j["display"]["controllers"][2]["queried"], false);
  ASSERT_EQ(j["heap_list"].size(), 1u);
  EXPECT_EQ(j["heap_list"][0]["payload_hex"], "010203");
  EXPECT_EQ(j["heap_list"][0]["node_size"], 32 + 3);
}

// A Query that writes NULL into the block pointer reads as null, not as "not written".
TEST(ReadableReport, ANullBlockPointerIsNull) {
  sim::BootRun run;
  run.sim = std::make_unique<sim::Simulation>(Toml(""));
  sim::QueryRecord q;
  q.status = EFI_INVALID_PARAMETER;
  q.block = nullptr;
  run.sim->platform().Part<sim::DisplayState>().queries.push_back(q);
  EXPECT_TRUE(sim::ReportJson(run, false)["queries"][0]["block_pointer"].is_null());
}

}  // namespace
