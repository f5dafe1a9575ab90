// dxe-sim as a person or a script runs it: exit status, readable report, JSON keys.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "SimTest.h"

using namespace simtest;

namespace {

// Distinct names keep the scenarios of different tests apart. The temporary stream closes at the
// end of its statement, so the text is on disk before the path is handed to dxe-sim.
std::string TempScenario(const std::string &name, const std::string &text) {
  const std::string path = TempPath("dxe-sim-test-" + name + ".toml");
  std::ofstream(path) << text;
  return path;
}

}  // namespace

TEST(DxeSim, DefaultPlatformReportShowsTheSixIds) {
  const DxeSimOutput o = RunDxeSim("");
  EXPECT_EQ(o.status, 0) << o.text;
  // Each string is matched with its exact spacing, so a change to the report's layout fails here
  // as well as a change to an ID.
  for (const char *line : {"0: 0x80010400  internal panel 0", "1: 0x80010300  external digital 0",
                           "4: 0x80010303  external digital 3", "5: 0x80010100  CRT 0", "setting value 128"}) {
    EXPECT_NE(o.text.find(line), std::string::npos) << line << "\n" << o.text;
  }
}

TEST(DxeSim, JsonCarriesTheStableKeys) {
  const DxeSimOutput o = RunDxeSim("run --json --trace");
  ASSERT_EQ(o.status, 0) << o.text;
  const nlohmann::json j = nlohmann::json::parse(o.text);
  EXPECT_EQ(j["entry_status"], "EFI_SUCCESS");
  ASSERT_EQ(j["queries"].size(), 3u);
  const auto &q0 = j["queries"][0];
  EXPECT_EQ(q0["instance"], 0);
  EXPECT_EQ(q0["status"], "EFI_SUCCESS");
  EXPECT_EQ(q0["parameter_type_guid"], "18B95167-2ED8-447D-A65D-D0E5E6F5D989");
  EXPECT_EQ(q0["block_size"], 68);
  // Two hex digits for each byte: a block of 68 bytes prints as 136 characters.
  EXPECT_EQ(q0["block_hex"].get<std::string>().size(), 136u);
  EXPECT_EQ(q0["display_ids"][0], "0x80010400");
  EXPECT_EQ(q0["response_status"], "EFI_SUCCESS");
  EXPECT_EQ(j["queries"][1]["setting_value"], 128);
  EXPECT_EQ(j["queries"][2]["status"], "EFI_NOT_FOUND");
  // A query that found nothing still carries the key, with null as its value, so a script can read
  // block_hex without first testing that it exists.
  EXPECT_TRUE(j["queries"][2]["block_hex"].is_null());
  EXPECT_TRUE(j["leaks"].empty());
  EXPECT_FALSE(j["trace"].empty());
}

TEST(DxeSim, MalformedScenarioExitsTwoNamingTheKey) {
  // 300 does not fit in a byte, whose largest value is 255, so the scenario is refused while it
  // loads and no boot starts.
  const DxeSimOutput o = RunDxeSim("run " + TempScenario("bad", "[display]\nstatus_byte = 300\n"));
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.text.find("display.status_byte"), std::string::npos) << o.text;
  EXPECT_EQ(RunDxeSim("run /nonexistent/scenario.toml").status, 2);
}

TEST(DxeSim, EveryExampleRunsAsItExpects) {
  size_t examples = 0;
  for (const auto &entry : std::filesystem::directory_iterator(SourcePath("Examples"))) {
    // The directory also holds inputs of other kinds, such as the SFDP dump, which the run
    // subcommand does not take.
    if (entry.path().extension() != ".toml") continue;
    ++examples;
    // An example that ends otherwise than completed says so: "# dxe-sim exits N".
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t mark = text.find("# dxe-sim exits ");
    // The marker is 16 characters long, so the substring starts at the number; stoi stops at the
    // first character that is not a digit, and "# dxe-sim exits 4" gives 4. It throws if no number
    // follows the marker.
    const int expected = mark == std::string::npos ? 0 : std::stoi(text.substr(mark + 16));
    const DxeSimOutput o = RunDxeSim("run --json " + entry.path().string());
    EXPECT_EQ(o.status, expected) << entry.path() << "\n" << o.text;
    // Output must be valid JSON even for an example that ends with a nonzero status.
    EXPECT_TRUE(nlohmann::json::accept(o.text)) << entry.path();
  }
  // Without this an empty directory would pass, since the loop would have checked nothing.
  EXPECT_GT(examples, 0u);
}

// Two runs of one scenario, in two processes (each loads the driver where the host
// puts it), print the same bytes: the platform chooses every address it shows.
TEST(DxeSim, TwoRunsOfEveryExamplePrintTheSameBytes) {
  size_t examples = 0;
  for (const auto &entry : std::filesystem::directory_iterator(SourcePath("Examples"))) {
    if (entry.path().extension() != ".toml") continue;
    ++examples;
    // Readable text, JSON, and JSON with the trace are compared separately; the trailing space in
    // a format parts it from the path.
    for (const char *format : {"", "--json ", "--json --trace "}) {
      const std::string args = std::string("run ") + format + entry.path().string();
      const DxeSimOutput first = RunDxeSim(args), second = RunDxeSim(args);
      EXPECT_EQ(first.status, second.status) << args;
      // Comparing inside EXPECT_TRUE keeps a failure message down to the arguments, where
      // EXPECT_EQ would print both outputs in full.
      EXPECT_TRUE(first.text == second.text) << args << ": the runs differ";
    }
  }
  EXPECT_GT(examples, 0u);
}

// A traced call names its caller at the end of today's line, and in JSON is an object
// with its fields, the step and that line.
TEST(DxeSim, TheTraceNamesEachCallsCallerAndStep) {
  const DxeSimOutput text = RunDxeSim("run --trace");
  // The newline in the pattern proves that the caller ends the line. The two leading spaces belong
  // to the readable report; the JSON text field checked below has neither.
  EXPECT_NE(text.text.find("  call  InstallMultipleProtocolInterfaces #1 -> EFI_SUCCESS  from InitializeDebugMask\n"), std::string::npos)
      << text.text.substr(0, 2000);
  const nlohmann::json j = nlohmann::json::parse(RunDxeSim("run --json --trace").text);
  bool seen = false;
  for (const auto &e : j["trace"]) {
    // The kind is tested first because the JSON is const and reading a key that an entry lacks is
    // undefined; the other fields are read only from calls.
    if (e["kind"] != "call" || e["service"] != "InstallMultipleProtocolInterfaces" || e["call"] != 1) continue;
    seen = true;
    EXPECT_EQ(e["status"], "EFI_SUCCESS");
    EXPECT_EQ(e["caller"], "InitializeDebugMask");
    EXPECT_EQ(e["step"], "start-up step 3 InitializeDebugMask");
    EXPECT_EQ(e["text"], "call  InstallMultipleProtocolInterfaces #1 -> EFI_SUCCESS  from InitializeDebugMask");
  }
  // If no entry matched the filter, the checks in the loop would never run and the test would pass
  // without this.
  EXPECT_TRUE(seen) << j["trace"].dump().substr(0, 2000);
}

// The habits of a command-line tool: a scenario alone runs it, --version, the exit
// statuses in --help, and --json on every subcommand.
TEST(DxeSim, AScenarioFileAloneRunsIt) {
  // The fault makes the second InstallProtocolInterface call fail, and the run is expected to end
  // as a driver halt, status 4, in start-up step 8.
  const std::string path = TempScenario("alone", "name = \"alone\"\n[cpu]\nhalt = \"stop\"\n"
                                                 "[[fault]]\nservice = \"InstallProtocolInterface\"\ncall = 2\n");
  const DxeSimOutput alone = RunDxeSim(path);
  EXPECT_EQ(alone.status, 4) << alone.text;
  EXPECT_NE(alone.text.find("DisplayConfigDxe on \"alone\""), std::string::npos) << alone.text;
  EXPECT_NE(alone.text.find("in start-up step 8 InitializeHeapList"), std::string::npos) << alone.text;
  // The option is also accepted after the path, without a subcommand, and leaves the exit status
  // as it was.
  EXPECT_EQ(RunDxeSim(path + " --json").status, 4);
}

TEST(DxeSim, VersionAndExitStatusesInHelp) {
  const DxeSimOutput v = RunDxeSim("--version");
  EXPECT_EQ(v.status, 0);
  // rfind with position 0 can match only at the start, so this checks a prefix without scanning
  // the rest of the text.
  EXPECT_EQ(v.text.rfind("dxe-sim ", 0), 0u) << v.text;
  const DxeSimOutput help = RunDxeSim("--help");
  for (const char *line : {"Exit status:", "  2  dxe-sim could not run", "  4  the driver halted", "  6  the image entry"}) {
    EXPECT_NE(help.text.find(line), std::string::npos) << line << "\n" << help.text;
  }
}

TEST(DxeSim, EverySubcommandSpeaksJson) {
  // Each input is one that its subcommand accepts, so 0 is expected throughout; for the sweep that
  // also means every boot passed its judges.
  for (const std::string &args : std::vector<std::string>{"run --json", "sweep --json",
                                   "flashmap --json " + SourcePath("Examples/flash-16mib.toml"),
                                 "sfdp --json " + SourcePath("Examples/sfdp-16mib.bin")}) {
    const DxeSimOutput o = RunDxeSim(args);
    EXPECT_EQ(o.status, 0) << args << "\n" << o.text;
    EXPECT_TRUE(nlohmann::json::accept(o.text)) << args << "\n" << o.text.substr(0, 400);
  }
}

// A sweep row's replay line, pasted into a scenario, fails the same call: the boot
// ends as the row says.
TEST(DxeSim, ASweepRowsReplayLineReproducesTheRow) {
  const DxeSimOutput sweep = RunDxeSim("sweep --json");
  const nlohmann::json j = nlohmann::json::parse(sweep.text);
  int replayed = 0;
  for (const auto &c : j["cases"]) {
    // Rows without a replay line cannot be rerun, and contains() must come before any use of that
    // key. Limiting the service bounds the number of extra processes, as each remaining row costs
    // a full run.
    if (!c.contains("replay") || c["service"] != "InstallProtocolInterface") continue;
    const std::string path = TempScenario("replay", c["replay"].get<std::string>() + "\n");
    const nlohmann::json run = nlohmann::json::parse(RunDxeSim("run --json " + path).text);
    const std::string outcome = c["outcome"];
    // A completed boot must match the row exactly, as in "entry EFI_SUCCESS". For any other ending
    // the row's text may say more, so it only has to contain the outcome's name.
    if (run["outcome"] == "completed") {
      EXPECT_EQ(outcome, "entry " + run["entry_status"].get<std::string>()) << c.dump();
    } else {
      EXPECT_NE(outcome.find(run["outcome"].get<std::string>()), std::string::npos) << c.dump() << run["outcome"];
    }
    EXPECT_FALSE(c["caller"].get<std::string>().empty()) << c.dump();
    ++replayed;
  }
  // Guards against a filter that matches too little: at least two rows must really have been
  // replayed.
  EXPECT_GE(replayed, 2);
}

TEST(DxeSim, ADirectoryWhereAFileBelongsIsExitTwoNamingIt) {
  const std::string dir = TempPath("dxe-sim-test-dir");
  // Does nothing if the directory is already there, so a repeated run does not fail here.
  std::filesystem::create_directories(dir);
  const std::string sfdpDir = TempScenario("sfdp-dir", "[spi_flash]\nsfdp = \"" + dir + "\"\n");
  // The last case names the directory inside a scenario, so its message has to give the key; the
  // others pass it as the argument itself. The directory's path is expected in all of them.
  const std::pair<std::string, const char *> cases[] = {
      {"run " + dir, "is a directory"},     {"sweep " + dir, "is a directory"},
      {"flashmap " + dir, "is a directory"}, {"sfdp " + dir, "is a directory"},
      {"run " + sfdpDir, "spi_flash.sfdp"},
  };
  for (const auto &[arguments, message] : cases) {
    const DxeSimOutput o = RunDxeSim(arguments);
    EXPECT_EQ(o.status, 2) << arguments << "\n" << o.text;
    EXPECT_NE(o.text.find(message), std::string::npos) << arguments << "\n" << o.text;
    EXPECT_NE(o.text.find(dir), std::string::npos) << arguments << "\n" << o.text;
  }
}

// A fault past the last call, or from a function that makes no such call, tried nothing.
TEST(DxeSim, AFaultThatNeverFiredIsShownAndHasItsOwnExitStatus) {
  // Of the three faults only the first can fire: call 100000 is past the last AllocatePool call,
  // and the named caller makes no GetVariable call. The third gives no call number and is reported
  // as call 1.
  const std::string path = TempScenario("unfired", R"(
[[fault]]
service = "AllocatePool"
call = 1
[[fault]]
service = "AllocatePool"
call = 100000
[[fault]]
service = "GetVariable"
caller = "FlashMapCountEntries"
)");
  const DxeSimOutput text = RunDxeSim("run " + path);
  EXPECT_EQ(text.status, 5) << text.text;
  EXPECT_NE(text.text.find("Faults that never fired"), std::string::npos) << text.text;
  EXPECT_NE(text.text.find("call 100000 of AllocatePool"), std::string::npos) << text.text;
  EXPECT_NE(text.text.find("call 1 of GetVariable from FlashMapCountEntries"), std::string::npos) << text.text;
  // The fault that fired must not be listed. The newline makes the pattern match a whole entry, so
  // it would not be confused with a longer one.
  EXPECT_EQ(text.text.find("call 1 of AllocatePool\n"), std::string::npos) << text.text;

  const DxeSimOutput json = RunDxeSim("run --json " + path);
  EXPECT_EQ(json.status, 5);
  const nlohmann::json j = nlohmann::json::parse(json.text);
  // Two of the three faults remain, in the order the scenario gives them, which the indexes below
  // rely on.
  ASSERT_EQ(j["unfired_faults"].size(), 2u) << json.text;
  EXPECT_EQ(j["unfired_faults"][0]["service"], "AllocatePool");
  EXPECT_EQ(j["unfired_faults"][0]["call"], 100000);
  EXPECT_EQ(j["unfired_faults"][1]["caller"], "FlashMapCountEntries");
  // A run with no faults has none left unfired, so the status goes back to 0.
  EXPECT_EQ(RunDxeSim("run --json").status, 0);
}
