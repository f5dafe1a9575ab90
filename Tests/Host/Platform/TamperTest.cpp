// [[tamper]]: what the loader refuses, when an entry writes, what the report keeps of
// it, and that a change made by someone else is not held against the driver.
#include <sstream>

#include <nlohmann/json.hpp>

#include "Guid/BootScript.h"
#include "Host/Report/Report.h"
#include "Host/Scenario/Scenario.h"
#include "SimTest.h"

namespace {

using simtest::Toml;

constexpr const char *kS3Boot = "[boot]\nevents = [\"AppendBootScript\", \"DxeSmmReadyToLock\"]\n";

TEST(TamperLoader, RefusesEntriesNamingTheKey) {
  struct Case {
    const char *name;
    std::string text;
    const char *message;
  };
  const std::string record = "[[tamper]]\ntarget = \"boot_script.record\"\nbytes = \"01\"\n";
  const Case cases[] = {
      {"unknown target", "[[tamper]]\ntarget = \"stack\"\nbytes = \"01\"\nafter = \"AppendBootScript\"\n" + std::string(kS3Boot),
       "key `tamper[0].target`: unknown target \"stack\""},
      {"offset past the record", record + "offset = 24\nafter = \"AppendBootScript\"\n" + kS3Boot,
       "key `tamper[0].offset`: 1 bytes at offset 24 run past the target's 24 bytes"},
      {"bytes past the record", "[[tamper]]\ntarget = \"boot_script.record\"\noffset = 20\nbytes = \"01 02 03 04 05\"\n"
                                "after = \"AppendBootScript\"\n" + std::string(kS3Boot),
       "key `tamper[0].offset`: 5 bytes at offset 20"},
      {"unknown event", record + "after = \"Resume\"\n" + kS3Boot, "key `tamper[0].after`: unknown boot event \"Resume\""},
      {"event the boot never drives", record + "after = \"ExitBootServices\"\n" + kS3Boot,
       "key `tamper[0].after`: boot event \"ExitBootServices\" is not in boot.events"},
      {"unknown service", record + "service = \"Communicate\"\n", "key `tamper[0].service`: unknown service \"Communicate\""},
      {"unknown caller", record + "service = \"LocateProtocol\"\ncaller = \"NoSuchFunction\"\n",
       "key `tamper[0].caller`: the driver image has no function \"NoSuchFunction\""},
      {"no moment", record, "key `tamper[0]`: a tamper applies either after a boot event"},
      {"two moments", record + "service = \"LocateProtocol\"\nafter = \"AppendBootScript\"\n" + kS3Boot,
       "key `tamper[0]`: a tamper applies either"},
      {"no bytes", "[[tamper]]\ntarget = \"boot_script.record\"\nservice = \"LocateProtocol\"\n",
       "key `tamper[0].bytes`: a tamper writes at least one byte"},
      {"a variable the scenario lacks", "[[tamper]]\ntarget = \"variable\"\nname = \"Lang\"\nbytes = \"01\"\nservice = \"GetVariable\"\n",
       "key `tamper[0].target`: the scenario has no such [[variable]]"},
      {"no communication buffer",
       "[smm_communication]\n[[smm_communication.region]]\ntype = 4\n[[tamper]]\ntarget = \"smm_communication.buffer\"\n"
       "bytes = \"01\"\nservice = \"LocateProtocol\"\n",
       "key `tamper[0].target`: the scenario's region table offers no communication buffer"},
      {"a PCD without its token", "[[tamper]]\ntarget = \"pcd\"\nspace = \"A1AFF049-FDEB-442A-B320-13AB4CB72BBC\"\nbytes = \"01\"\n"
                                  "service = \"Pcd.Get64\"\n",
       "key `tamper[0]`: a tamper of a PCD names its space and token"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)Toml(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const sim::ScenarioError &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(TamperLoader, APcdTheBuiltPlatformLacksOrOverrunsStopsTheBoot) {
  const std::string space = "space = \"A1AFF049-FDEB-442A-B320-13AB4CB72BBC\"\nservice = \"Pcd.Get64\"\n";
  struct Case {
    std::string text;
    const char *message;
  };
  const Case cases[] = {
      {"[[tamper]]\ntarget = \"pcd\"\ntoken = 0x30005\nbytes = \"01\"\n" + space, "key `tamper[0].token`: the platform has no PCD 0x30005"},
      // The address PCD is one the S3 builder defines: 8 bytes.
      {"[[tamper]]\ntarget = \"pcd\"\ntoken = 0x30000\noffset = 4\nbytes = \"01 02 03 04 05\"\n" + space,
       "key `tamper[0].offset`: 5 bytes at offset 4 run past the PCD's 8 bytes"},
  };
  for (const Case &c : cases) {
    const sim::Scenario s = Toml(c.text);
    try {
      sim::Simulation sim(s);
      ADD_FAILURE() << "built";
    } catch (const sim::ScenarioError &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// As the call returns: the service has done its work, so the caller reads what was
// there before, and the report keeps both.
TEST(Tamper, DuringACallWritesAfterTheServiceAnsweredAndIsReported) {
  const sim::BootRun run = sim::RunBoot(Toml(R"(
[[tamper]]
target = "pcd"
space = "A1AFF049-FDEB-442A-B320-13AB4CB72BBC"
token = 0x30000
offset = 0
bytes = "00 10 00 00"
service = "Pcd.Get64"
caller = "BootScriptInitialize"
)"));
  const sim::Platform &p = run.sim->platform();
  ASSERT_TRUE(p.tamperRecords[0].applied);
  EXPECT_EQ(p.tamperRecords[0].before, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(p.tamperRecords[0].phase, "start-up");
  // The driver read 0 and created the record: its page's address replaced the tampered value.
  EXPECT_NE(p.memory.Find(p.pcd.Find(gBootScriptPcdTokenSpaceGuid, 0x30000)->value), nullptr);
  EXPECT_EQ(sim::ExitCode(run), 0);
  const nlohmann::json j = sim::ReportJson(run, false)["tampers"][0];
  EXPECT_EQ(j["during"]["service"], "Pcd.Get64");
  EXPECT_EQ(j["before"], "00000000");
  EXPECT_EQ(j["after_bytes"], "00100000");
}

TEST(Tamper, OneThatNeverAppliesIsListedAndTheRunExitsFive) {
  struct Case {
    const char *name;
    std::string entry;
    const char *why;
  };
  const Case cases[] = {
      {"its call never comes", "service = \"LocateProtocol\"\ncall = 100000\n", "its moment never came"},
      // No module appended: the record names no table yet.
      {"its target is not there then", "after = \"DxeSmmReadyToLock\"\n", "the record names no table"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const sim::BootRun run = sim::RunBoot(Toml("[[tamper]]\ntarget = \"boot_script.table\"\nbytes = \"01\"\n" + c.entry +
                                               "[boot]\nevents = [\"DxeSmmReadyToLock\"]\n"));
    EXPECT_EQ(sim::ExitCode(run), sim::kExitUnfiredFault);
    EXPECT_EQ(sim::ReportJson(run, false)["tampers"][0]["not_applied_because"], c.why);
    std::ostringstream text;
    sim::ReportText(run, false, text);
    EXPECT_NE(text.str().find("Tampers that never applied:\n  boot_script.table bytes 0..0"), std::string::npos) << text.str();
  }
}

// The variable changes in this boot's store; the scenario, which every boot of a sweep
// shares, keeps its value.
TEST(Tamper, AVariableChangesForThisBootOnly) {
  const sim::Scenario s = Toml(R"(
[[variable]]
name = "Lang"
data = "01 02"
[[tamper]]
target = "variable"
name = "Lang"
offset = 1
bytes = "FF"
after = "ReadyToBoot"
[boot]
events = ["ReadyToBoot"]
)");
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot);
    const sim::BootRun run = sim::RunBoot(s);
    const sim::TamperRecord &r = run.sim->platform().tamperRecords[0];
    ASSERT_TRUE(r.applied);
    EXPECT_EQ(r.before, std::vector<uint8_t>{0x02});
    uint8_t data[2] = {};
    UINTN size = sizeof data;
    ASSERT_EQ(run.sim->platform().variables.Get(u"Lang", &sim::kPlatformVendorGuid, nullptr, &size, data), EFI_SUCCESS);
    EXPECT_EQ(data[1], 0xFF);
  }
  EXPECT_EQ(s.variables[0].data, (std::vector<uint8_t>{0x01, 0x02}));
}

// The lock box service keeps a copy of the buffer past each message to catch a driver
// that writes there; a change by someone else must not read as the driver's.
TEST(Tamper, TheCommunicationBufferChangedBetweenRequestsIsNotTheDriversDoing) {
  const sim::BootRun run = sim::RunBoot(Toml(R"(
[smm]
in_smm = true
[boot_script]
state = "earlier-module"
[[tamper]]
target = "smm_communication.buffer"
offset = 200
bytes = "5A 5A"
after = "SmmReadyToLock"
[boot]
events = ["AppendBootScript", "DxeSmmReadyToLock", "SmmReadyToLock", "SmmExitBootServices"]
)"));
  ASSERT_TRUE(run.sim->platform().tamperRecords[0].applied);
  simtest::ExpectFlagged(run.sim->platform(), nullptr);
}

}  // namespace
