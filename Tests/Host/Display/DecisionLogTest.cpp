// The decision log: why the driver chose what it did, from what it read, as a platform
// engineer reads it in the report's JSON.
#include <nlohmann/json.hpp>

#include "Host/Report/Report.h"
#include "SimTest.h"

using namespace simtest;

namespace {

// Boots the scenario and keeps the decisions of one area in the order the report lists them, which
// the tests rely on when they index the result. An area without decisions gives an empty vector,
// so callers check the size first.
std::vector<nlohmann::json> DecisionsOf(const std::string &toml, const std::string &area) {
  const nlohmann::json j = sim::ReportJson(sim::RunBoot(Toml(toml)), false);
  std::vector<nlohmann::json> out;
  for (const auto &d : j["decisions"]) {
    if (d["area"] == area) out.push_back(d);
  }
  return out;
}

}  // namespace

// Each case expects two decisions: first the user choice, then the list built from it. With the
// override on, bit 1 of the status byte picks the order and a user choice is only reported as
// ignored. With it off, a choice goes first, but the connector table is used only if it holds that
// choice: 0x80010100 is not among the outputs of connectors 1 and 0, so the default order applies.
TEST(DecisionLog, TheDisplayListSaysWhichRuleAppliedAndWhatWasIgnored) {
  // Ends with a newline and opens its own table, so a case can append further tables to it.
  const std::string noOverride = "[driver]\ndisplay_policy_override = false\n";
  struct Case {
    std::string toml;
    const char *user;  // why, of the user choice
    const char *rule;  // the decision on the list
    const char *why;
  } cases[] = {
      {"[display]\nuser_choice = [0x80010301]\n[platform_info]\nconnectors = [1, 0]\n",
       "0x80010301 ignored: PcdDisplayPolicyOverride replaces the list",
       "override: the default order, internal panel first", "status byte 0x02 (bit 1 set)"},
      {"[display]\nstatus_byte = 0x00\n", "no user choice: UserVgaSelection gave EFI_NOT_FOUND",
       "override: the panel-later order", "status byte 0x00 (bit 1 clear)"},
      {noOverride + "[platform_info]\nconnectors = [1, 0, 4, 9]\n[display]\nuser_choice = [0x80010301]\n",
       "0x80010301 (external digital 1) goes first", "the connector table", "4 connector entries"},
      {noOverride + "[platform_info]\nconnectors = [1, 0]\n[display]\nuser_choice = [0x80010100]\n",
       "0x80010100 (CRT 0) goes first", "the default order",
       "the user choice 0x80010100 is not among the connector table's outputs"},
      {noOverride, "no user choice: UserVgaSelection gave EFI_NOT_FOUND", "the default order",
       "no connector table: the platform information protocol gave EFI_NOT_FOUND"},
  };
  for (const Case &c : cases) {
    const std::vector<nlohmann::json> d = DecisionsOf(c.toml, "display");
    ASSERT_EQ(d.size(), 2u) << c.toml;
    EXPECT_EQ(d[0]["why"], c.user) << c.toml;
    EXPECT_EQ(d[1]["decision"], c.rule) << c.toml;
    // Only a part of the reason is compared here, while the user choice above must match in full.
    EXPECT_NE(d[1]["why"].get<std::string>().find(c.why), std::string::npos) << c.toml << d[1].dump();
    EXPECT_TRUE(d[1]["inputs"].contains("result")) << d[1].dump();
  }
}

TEST(DecisionLog, EachCatalogueTokenTriedSaysWhyItWasRefused) {
  const std::vector<nlohmann::json> d =
      DecisionsOf("[spi_flash]\njedec_id = \"C2 20 18\"\n[flash_catalogue]\ngeneric = false\n"
                  "[[flash_part]]\ntoken = 1\nid = 0x001840EF\ncommands = \"9F 20\"\n"
                  "[[flash_part]]\ntoken = 2\nid = 0x001820C2\ncommands = \"9F 20\"\n",
                  "flash part");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0]["decision"], "token 0x00000001 refused");
  // The answer is printed byte by byte and the entry as a number with the first byte lowest: C2 20
  // 18 matches 0x001820C2, the second token, and not 0x001840EF.
  EXPECT_EQ(d[0]["why"], "the part answered C22018, the entry expects 0x001840EF");
  EXPECT_EQ(d[0]["inputs"]["answered"], "C22018");
  EXPECT_EQ(d[1]["decision"], "token 0x00000002 chosen");
}

TEST(DecisionLog, TheFlashMapHeaderAndTheVersionStrings) {
  struct Case {
    const char *toml;
    const char *map;      // the map header decision; the address varies where the flash is relocated
    const char *strings;  // en-US 13
  } cases[] = {
      {"", " used", "en-US 13 set"},
      {"[flash]\nsize = 0x100000\n[flash.map]\noffset = 0x1000\nchecksum = \"bad\"\n",
       " refused", "en-US 13 skipped"},
      {"[flash]\npresent = false\n", " refused", "en-US 13 skipped"},
  };
  for (const Case &c : cases) {
    const std::vector<nlohmann::json> map = DecisionsOf(c.toml, "flash map");
    ASSERT_EQ(map.size(), 1u) << c.toml;
    const std::string decision = map[0]["decision"];
    EXPECT_EQ(decision.rfind("map header at 0x", 0), 0u) << decision;
    // The space in front of the expected word matters: "refused" also ends in "used", so without
    // it a refused header would pass as a used one.
    EXPECT_TRUE(decision.ends_with(c.map)) << c.toml << map[0].dump();
    const std::vector<nlohmann::json> strings = DecisionsOf(c.toml, "boot-manager strings");
    ASSERT_FALSE(strings.empty()) << c.toml;
    // Only the first string decision is checked; a refused map header goes with a skipped string.
    EXPECT_EQ(strings[0]["decision"], c.strings) << c.toml << strings[0].dump();
  }
  const std::vector<nlohmann::json> refused =
      DecisionsOf("[flash]\nsize = 0x100000\n[flash.map]\noffset = 0x1000\nchecksum = \"bad\"\n", "flash map");
  EXPECT_NE(refused[0]["why"].get<std::string>().find("header checksum is not 0"), std::string::npos);
}
