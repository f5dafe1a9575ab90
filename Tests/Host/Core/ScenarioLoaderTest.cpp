// A malformed scenario is refused with a message that names the key and the problem.
#include <regex>
#include <sstream>

#include "Host/Core/Report.h"
#include "SimTest.h"

using namespace sim;
using namespace simtest;

// The connector list mixes bare integers with an inline table, so both spellings go through one
// array. The counts are asserted before the elements are indexed, because a short vector would
// otherwise be read past its end.
TEST(ScenarioLoader, ReadsTheCoreSections) {
  const Scenario s = Toml(R"(
name = "t"
[driver]
display_policy_override = false
image_type = "runtime"
[[pci]]
vendor = 0x1002
device = 0x1638
[display]
status_byte = 0x00
user_choice = [0x80010301]
[platform_info]
connectors = [1, {type = 0, flags = 0x80000001}, 4]
[[fault]]
service = "AllocatePool"
call = 3
status = "EFI_OUT_OF_RESOURCES"
[boot]
events = ["ExitBootServices"]
)");
  EXPECT_EQ(s.name, "t");
  EXPECT_FALSE(s.displayPolicyOverride);
  EXPECT_TRUE(s.runtimeImage);
  ASSERT_EQ(s.pci.size(), 1u);
  EXPECT_EQ(s.pci[0].device, 0x1638);
  EXPECT_EQ(s.displayStatusByte, 0x00);
  // There is no [[variable]] in the text: the one entry comes from display.user_choice, turned
  // into a device path that carries the display id.
  ASSERT_EQ(s.variables.size(), 1u);
  EXPECT_EQ(s.variables[0].data, AdrDevicePath({0x80010301}));
  ASSERT_TRUE(s.platformInfo);
  ASSERT_EQ(s.platformInfo->connectors.size(), 3u);
  EXPECT_EQ(s.platformInfo->connectors[0].flags, 0u);
  EXPECT_EQ(s.platformInfo->connectors[1].flags, 0x80000001u);
  // The last connector was written as a bare 4, so the loader itself sets bit 31, the mark that
  // ends the table. The first, also bare, keeps flags 0 because it is not last, and flags that
  // were written out, 0x80000001, are kept as they are.
  EXPECT_EQ(s.platformInfo->connectors[2].flags, 0x80000000u);
  ASSERT_EQ(s.faults.size(), 1u);
  EXPECT_EQ(s.faults[0].status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(s.events, (std::vector<std::string>{"ExitBootServices"}));
}

TEST(ScenarioLoader, ErrorsNameTheKey) {
  struct Case {
    const char *text;
    const char *key;
    const char *problem;
  };
  const Case cases[] = {
      {"[display]\nstatus_byte = 256\n", "display.status_byte", "outside"},
      {"[display]\nstatus_bite = 1\n", "display.status_bite", "unknown key"},
      {"[[pci]]\nvendor = \"AMD\"\n", "pci[0].vendor", "expected an integer"},
      {"[[pci]]\ndevice = 1\n[[pci]]\nvendro = 2\n", "pci[1].vendro", "unknown key"},
      {"[[variable]]\nname = \"X\"\nguid = \"not-a-guid\"\n", "variable[0].guid", "not a GUID"},
      {"[[variable]]\nname = \"X\"\ndata = \"0G\"\n", "variable[0].data", "not a hex digit"},
      {"[[variable]]\nname = \"X\"\ndata = \"123\"\n", "variable[0].data", "odd number"},
      {"[[fault]]\nservice = \"AllocatePool\"\nstatus = \"EFI_NOPE\"\n", "fault[0].status", "not a status"},
      {"[[fault]]\ncall = 1\n", "fault[0].service", "names the service"},
      {"[driver]\nimage_type = \"smm\"\n", "driver.image_type", "boot-service"},
      {"[boot]\nevents = [\"Reboot\"]\n", "boot.events[0]", "unknown boot event"},
      {"[platform_info]\nconnectors = [1, {typ = 2}]\n", "platform_info.connectors[1].typ", "unknown key"},
      {"[smm]\nbase_protocol = false\nin_smm = true\n", "smm.in_smm", "base_protocol"},
      {"display = 3\n", "display", "expected a table"},
  };
  for (const Case &c : cases) {
    try {
      Toml(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ScenarioError &e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(std::string("`") + c.key + "`"), std::string::npos) << message;
      EXPECT_NE(message.find(c.problem), std::string::npos) << message;
    }
  }
}

TEST(ScenarioLoader, SyntaxErrorsGiveTheLine) {
  try {
    // The second equals sign is on the second line of the text, which is the line number the
    // message has to give.
    Toml("[display]\nstatus_byte = = 3\n");
    ADD_FAILURE();
  } catch (const ScenarioError &e) {
    EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
  }
}

// A scenario changes the built-in board; an empty one is that board, key for key.
TEST(ScenarioLoader, AnEmptyScenarioIsTheBuiltInBoard) {
  // Boots the scenario and returns its text report with every run of eight or more hex digits
  // masked. Shorter numbers, such as PCI ids and the status byte, stay in the comparison.
  auto report = [](const sim::Scenario &s) {
    std::ostringstream out;
    sim::ReportText(sim::RunBoot(s), false, out);
    // Host addresses differ between two boots of one process.
    return std::regex_replace(out.str(), std::regex("0x[0-9A-F]{8,}"), "0x#");
  };
  EXPECT_EQ(report(sim::LoadScenarioText("")), report(sim::DefaultScenario()));
  // A section that describes a whole part replaces the board's.
  const sim::Scenario noFlash = sim::LoadScenarioText("[flash]\npresent = false\n[boot]\nevents = []\n");
  EXPECT_FALSE(noFlash.flash.present);
  // An empty list is a value of its own: it clears the built-in events, whereas leaving the key
  // out would keep them.
  EXPECT_TRUE(noFlash.events.empty());
  const sim::Scenario named = sim::LoadScenarioText("name = \"mine\"\n");
  EXPECT_EQ(named.name, "mine");
  // Giving only a name also drops the built-in description, which would otherwise describe a board
  // that is no longer the one named. Other keys left out, like the status byte, keep the board's
  // values.
  EXPECT_TRUE(named.description.empty());
  EXPECT_EQ(named.displayStatusByte, sim::DefaultScenario().displayStatusByte);
}
