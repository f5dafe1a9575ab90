// A malformed scenario is refused with a message that names the key and the problem.
#include <regex>
#include <sstream>

#include "Host/Report/Report.h"
#include "Host/Scenario/ScenarioReader.h"
#include "Host/Display/Scenario.h"
#include "Host/FlashMap/Scenario.h"
#include "SimTest.h"

using namespace sim;
using namespace simtest;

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
  ASSERT_EQ(s.Part<DisplaySpec>().pci.size(), 1u);
  EXPECT_EQ(s.Part<DisplaySpec>().pci[0].device, 0x1638);
  EXPECT_EQ(s.Part<DisplaySpec>().statusByte, 0x00);
  ASSERT_EQ(s.variables.size(), 1u);
  EXPECT_EQ(s.variables[0].data, AdrDevicePath({0x80010301}));
  ASSERT_TRUE(s.Part<DisplaySpec>().platformInfo);
  ASSERT_EQ(s.Part<DisplaySpec>().platformInfo->connectors.size(), 3u);
  EXPECT_EQ(s.Part<DisplaySpec>().platformInfo->connectors[0].flags, 0u);
  EXPECT_EQ(s.Part<DisplaySpec>().platformInfo->connectors[1].flags, 0x80000001u);
  EXPECT_EQ(s.Part<DisplaySpec>().platformInfo->connectors[2].flags, 0x80000000u);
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
      {"[[smm.smram]]\nbase = 0x7F000800\nsize = 0x1000\n", "smm.smram[0]", "whole 4 KiB pages"},
      {"[[smm.smram]]\nbase = 0xFFFFF000\nsize = 0x2000\n", "smm.smram[0]", "4 GiB"},
      {"[[smm.smram]]\nbase = 0x7F000000\n", "smm.smram[0]", "needs base and size"},
      {"[[smm.smram]]\nbase = 0x7F000000\nsize = 0x2000\n[[smm.smram]]\nbase = 0x7F001000\nsize = 0x1000\n",
       "smm.smram[1]", "overlaps"},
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

namespace {

std::string QueryInstances(size_t n) {
  std::string t = "[boot]\nquery_instances = [";
  for (size_t i = 0; i < n; ++i) t += i ? ", 0" : "0";
  return t + "]\n";
}

}  // namespace

TEST(ScenarioLoader, AHugeInstanceListIsRefusedNamingItsKey) {
  EXPECT_EQ(Toml(QueryInstances(4096)).queryInstances.size(), 4096u);
  try {
    Toml(QueryInstances(200000));
    ADD_FAILURE() << "200000 instances accepted";
  } catch (const ScenarioError &e) {
    EXPECT_NE(std::string(e.what()).find("`boot.query_instances`: 200000 instances: at most 4096"), std::string::npos)
        << e.what();
  }
}

// An allocation that fails while a section is read is reported against this key.
TEST(ScenarioLoader, TheLastKeyReadIsSpelledWithItsPath) {
  ScenarioReader r("[boot]\nquery_instances = [1]\n[[pci]]\n[[pci]]\nvendor = 1\n", "test");
  EXPECT_EQ(r.LastKey(), "");
  (void)r.Section("boot").Array("query_instances");
  EXPECT_EQ(r.LastKey(), "boot.query_instances");
  const ScenarioTables pci = r.Sections("pci");
  EXPECT_EQ(r.LastKey(), "pci");
  (void)pci[1].Int("vendor", 0, 0xFFFF);
  EXPECT_EQ(r.LastKey(), "pci[1].vendor");
}

TEST(ScenarioLoader, SyntaxErrorsGiveTheLine) {
  try {
    Toml("[display]\nstatus_byte = = 3\n");
    ADD_FAILURE();
  } catch (const ScenarioError &e) {
    EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
  }
}

// A scenario changes the built-in board; an empty one is that board, key for key.
TEST(ScenarioLoader, AnEmptyScenarioIsTheBuiltInBoard) {
  auto report = [](const sim::Scenario &s) {
    std::ostringstream out;
    sim::ReportText(sim::RunBoot(s), false, out);
    // Host addresses differ between two boots of one process.
    return std::regex_replace(out.str(), std::regex("0x[0-9A-F]{8,}"), "0x#");
  };
  EXPECT_EQ(report(sim::LoadScenarioText("")), report(sim::DefaultScenario()));
  // A section that describes a whole part replaces the board's.
  const sim::Scenario noFlash = sim::LoadScenarioText("[flash]\npresent = false\n[boot]\nevents = []\n");
  EXPECT_FALSE(noFlash.Part<FlashSpec>().present);
  EXPECT_TRUE(noFlash.events.empty());
  const sim::Scenario named = sim::LoadScenarioText("name = \"mine\"\n");
  EXPECT_EQ(named.name, "mine");
  EXPECT_TRUE(named.description.empty());
  EXPECT_EQ(named.Part<DisplaySpec>().statusByte, sim::DefaultScenario().Part<DisplaySpec>().statusByte);
}

TEST(ScenarioLoader, ConnectorsWrittenAsInlineTablesAloneAreRead) {
  const Scenario s = Toml("[platform_info]\nconnectors = [{type = 1}, {type = 0, flags = 0x80000000}]\n");
  ASSERT_TRUE(s.Part<DisplaySpec>().platformInfo);
  ASSERT_EQ(s.Part<DisplaySpec>().platformInfo->connectors.size(), 2u);
  EXPECT_EQ(s.Part<DisplaySpec>().platformInfo->connectors[0].type, 1);
  EXPECT_EQ(s.Part<DisplaySpec>().platformInfo->connectors[0].flags, 0u);
  EXPECT_EQ(s.Part<DisplaySpec>().platformInfo->connectors[1].flags, 0x80000000u);
}

// Input that would otherwise run something other than what was written: a HOB whose
// length wraps, a PCD value cut to its width, a second definition, a string written
// over the next one, a table the driver would read past, a fault that cannot happen.
TEST(ScenarioLoader, RefusesWhatWouldSilentlyChangeTheBoot) {
  struct Case {
    std::string text;
    const char *key;
    const char *problem;
  };
  const std::string space = "space = \"A1AFF049-FDEB-442A-B320-13AB4CB72BBC\"\n";
  const Case cases[] = {
      {"[[hob]]\nguid = \"59D1C24F-50F1-401A-B101-F33E0DAED443\"\ndata = \"" + std::string(2 * (0xFFF8 - 24 + 1), '0') +
           "\"\n",
       "hob[0].data", "do not fit a HOB"},
      {"[[hob]]\nguid = \"59D1C24F-50F1-401A-B101-F33E0DAED443\"\npad = false\ndata = \"" +
           std::string(2 * (0xFFFF - 24 + 1), '0') + "\"\n",
       "hob[0].data", "do not fit a HOB"},
      {"[[pcd]]\n" + space + "token = 1\ntype = \"u8\"\nvalue = 256\n", "pcd[0].value", "outside"},
      {"[[pcd]]\n" + space + "token = 1\ntype = \"u16\"\nvalue = 0x10000\n", "pcd[0].value", "outside"},
      {"[[pcd]]\n" + space + "token = 1\ntype = \"bool\"\nvalue = 2\n", "pcd[0].value", "outside"},
      {"[[pcd]]\n" + space + "token = 1\n[[pcd]]\n" + space + "token = 1\ntype = \"u8\"\n", "pcd[1].token",
       "already pcd[0]"},
      {"[flash]\n[[flash.region]]\ntype = \"version\"\noffset = 0x100000\nsize = 0x1000\nversions = [\"" +
           std::string(25, 'V') + "\"]\n",
       "flash.region[0].versions[0]", "do not fit the slot"},
      {"[flash]\n[[flash.region]]\ntype = \"version\"\noffset = 0x100000\nsize = 0x1000\nversions = [\"a\", \"" +
           std::string(26, 'V') + "\"]\n",
       "flash.region[0].versions[1]", "do not fit the slot"},
      {"[platform_info]\nconnectors = [{type = 1, flags = 0}, {type = 4, flags = 1}]\n", "platform_info.connectors",
       "no entry ends the table"},
      {"[[fault]]\nservice = \"AllocatePoool\"\n", "fault[0].service", "unknown service"},
      {"[[fault]]\nservice = \"AllocatePool\"\ncaller = \"NoSuchDriverFunction\"\n", "fault[0].caller",
       "no function"},
  };
  for (const Case &c : cases) {
    try {
      Toml(c.text);
      ADD_FAILURE() << "accepted: " << c.text.substr(0, 200);
    } catch (const ScenarioError &e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(std::string("`") + c.key + "`"), std::string::npos) << message;
      EXPECT_NE(message.find(c.problem), std::string::npos) << message;
    }
  }
  // At the limits they are taken as written.
  EXPECT_NO_THROW(Toml("[[pcd]]\n" + space + "token = 1\ntype = \"u8\"\nvalue = 255\n"));
  EXPECT_NO_THROW(Toml("[[hob]]\nguid = \"59D1C24F-50F1-401A-B101-F33E0DAED443\"\ndata = \"" +
                       std::string(2 * (0xFFF8 - 24), '0') + "\"\n"));
  EXPECT_NO_THROW(Toml("[[fault]]\nservice = \"AllocatePool\"\ncaller = \"DisplayConfigEntryPoint\"\n"));
}

// A region's contents written where the built image's map lies would be lost or break it.
TEST(ScenarioLoader, RegionsMayNotCoverTheMap) {
  const char *cases[] = {
      "[[flash.region]]\ntype = \"volume\"\noffset = 0x0\nsize = 0x20000\nvolume_header_length = 0x1010\n",
      "[[flash.region]]\ntype = \"flash-map-id\"\noffset = 0x1000\nsize = 0x100\nbytes = \"01 02\"\n",
      "[[flash.region]]\ntype = \"version\"\noffset = 0x0FF0\nsize = 0x100\nversions = [\"a\", \"b\"]\n",
  };
  for (const char *regions : cases) {
    const Scenario s = Toml(std::string("[flash]\nsize = 0x100000\n") + regions);
    try {
      RunBoot(s);
      ADD_FAILURE() << "accepted: " << regions;
    } catch (const ScenarioError &e) {
      EXPECT_NE(std::string(e.what()).find("flash.region[0]"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("the map at 0x1000"), std::string::npos) << e.what();
    }
  }
  // The region that holds the map, with nothing written over it, is how flash is laid out.
  EXPECT_NO_THROW(RunBoot(Toml("[flash]\nsize = 0x100000\n[[flash.region]]\ntype = \"flash-map-id\"\n"
                               "offset = 0\nsize = 0x20000\n")));
}
