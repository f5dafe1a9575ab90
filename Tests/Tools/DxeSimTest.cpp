// dxe-sim as a person or a script runs it: exit status, readable report, JSON keys.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include <sys/stat.h>
#include <unistd.h>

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

// Which variable, which protocol, how much: the arguments follow the line, by name.
TEST(DxeSim, TheTraceDecodesTheArgumentsOfACall) {
  const DxeSimOutput text = RunDxeSim("run --trace");
  EXPECT_NE(text.text.find("  call  GetVariable #1 -> EFI_NOT_FOUND  from InitializeDebugMask  (name \"EFIDebug\", "
                           "guid gEfiDebugVariableGuid, size 8)\n"),
            std::string::npos)
      << text.text.substr(0, 3000);
  EXPECT_NE(text.text.find("call  LocateProtocol #2 -> EFI_SUCCESS  from GetPcdProtocol  (protocol gEfiPcdProtocolGuid)"),
            std::string::npos);
  // A PCD call names its token, what a setter writes and what a getter answers.
  const std::regex set(R"(call  Pcd\.Set64 #1 -> EFI_SUCCESS  from \S+  \(space gBootScriptPcdTokenSpaceGuid, token 0x30000, value (0x[0-9A-F]+)\))");
  std::smatch written;
  ASSERT_TRUE(std::regex_search(text.text, written, set)) << text.text.substr(0, 3000);
  EXPECT_NE(text.text.find("call  Pcd.Get64 #2 -> EFI_SUCCESS  from PcdGet64Ex  (space gBootScriptPcdTokenSpaceGuid, token "
                           "0x30000, answer " + written[1].str() + ")"),
            std::string::npos);
  EXPECT_NE(text.text.find("token 0x12345678, answer its 16 bytes)"), std::string::npos);
  const nlohmann::json j = nlohmann::json::parse(RunDxeSim("run --json --trace").text);
  bool seen = false;
  for (const auto &e : j["trace"]) {
    if (e["kind"] != "call" || e["service"] != "GetVariable" || e["call"] != 1) continue;
    seen = true;
    EXPECT_EQ(e["args"], nlohmann::json({{"name", "\"EFIDebug\""}, {"guid", "gEfiDebugVariableGuid"}, {"size", "8"}}));
  }
  EXPECT_TRUE(seen);
  // Without --trace nothing is decoded: the report has no trace to show it in.
  EXPECT_EQ(RunDxeSim("run --json").text.find("gEfiDebugVariableGuid\""), std::string::npos);
}

// The habits of a command-line tool: a scenario alone runs it, --version, the exit
// statuses in --help, and --json on every subcommand.
TEST(DxeSim, AScenarioFileAloneRunsIt) {
  const std::string path = TempScenario("alone", "name = \"alone\"\n[cpu]\nhalt = \"stop\"\n"
                                                 "[[fault]]\nservice = \"InstallProtocolInterface\"\ncall = 2\n");
  const DxeSimOutput alone = RunDxeSim(path);
  EXPECT_EQ(alone.status, 4) << alone.text;
  EXPECT_NE(alone.text.find("DisplayConfigDxe on \"alone\""), std::string::npos) << alone.text;
  EXPECT_NE(alone.text.find("in start-up step 8 InitializeHeapList"), std::string::npos) << alone.text;
  EXPECT_EQ(RunDxeSim(path + " --json").status, 4);
  // Every option of run works without the subcommand, and the top-level help lists it.
  const std::string timeline = TempPath("dxe-sim-alone-timeline.json");
  EXPECT_EQ(RunDxeSim(path + " --timeline " + timeline).status, 4);
  EXPECT_TRUE(std::filesystem::exists(timeline));
  const std::string top = RunDxeSim("--help").text, run = RunDxeSim("run --help").text;
  const std::regex option(R"(\n  (--[a-z-]+))");
  size_t options = 0;
  for (auto it = std::sregex_iterator(run.begin(), run.end(), option); it != std::sregex_iterator(); ++it, ++options) {
    if ((*it)[1] == "--help") continue;
    EXPECT_NE(top.find("\n  " + (*it)[1].str() + " "), std::string::npos) << (*it)[1];
  }
  EXPECT_GE(options, 6u);
}

TEST(DxeSim, VersionAndExitStatusesInHelp) {
  const DxeSimOutput v = RunDxeSim("--version");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.text.rfind("dxe-sim ", 0), 0u) << v.text;
  const DxeSimOutput help = RunDxeSim("--help");
  for (const char *line : {"Exit status:", "  2  dxe-sim could not run", "  4  the driver halted", "  5  the boot completed but a [[fault]]",
                           "  6  the image entry", "  7  the boot completed, but a judge flagged misuse"}) {
    EXPECT_NE(help.text.find(line), std::string::npos) << line << "\n" << help.text;
  }
}

// --map names an image's functions: without an image, or a map it cannot read, is exit 2
// naming the problem; a map it reads names the callers.
TEST(DxeSim, TheMapOptionNeedsAnImageAndAReadableFile) {
  const std::string image = SourcePath("build/efi/DisplayConfigDxe.efi");
  ASSERT_TRUE(std::filesystem::exists(image)) << "build the images first: make efi";
  const DxeSimOutput alone = RunDxeSim("run --map " + SourcePath("build/efi/DisplayConfigDxe.map"));
  EXPECT_EQ(alone.status, 2);
  EXPECT_NE(alone.text.find("no --image was given"), std::string::npos) << alone.text;
  const DxeSimOutput missing = RunDxeSim("run --image " + image + " --map /nonexistent/DisplayConfigDxe.map");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.text.find("/nonexistent/DisplayConfigDxe.map"), std::string::npos) << missing.text;
  const DxeSimOutput named = RunDxeSim("run --trace --image " + image + " --map " + SourcePath("build/efi/DisplayConfigDxe.map"));
  EXPECT_EQ(named.status, 0) << named.text.substr(0, 2000);
  EXPECT_NE(named.text.find("from LocateSmmBase2"), std::string::npos);
  EXPECT_EQ(named.text.find("from ?"), std::string::npos) << "a decorated name reached the report";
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

// Every file dxe-sim reads is a regular file of a size that fits what it stands for;
// anything else is exit 2 naming the file and why, before a byte is read.
TEST(DxeSim, AHostileInputIsExitTwoNamingTheFileAndTheReason) {
  const std::string dir = TempPath("dxe-sim-test-dir");
  std::filesystem::create_directories(dir);
  const std::string fifo = TempPath("dxe-sim-test-fifo");
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = TempPath("dxe-sim-test-sparse.bin");
  ASSERT_EQ(RunDxeSimCommand("truncate -s 1G " + sparse).status, 0);
  const std::string locked = TempPath("dxe-sim-test-locked.toml");
  std::ofstream(locked) << "name = \"locked\"\n";
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  std::vector<std::pair<std::string, std::string>> hostile = {
      {fifo, "is a FIFO"},
      {"/dev/zero", "is a character device"},
      {dir, "is a directory"},
      {sparse, "is 0x40000000 bytes: a"},
      {TempPath("dxe-sim-test-missing"), "No such file or directory"},
  };
  // Root reads a file without read permission.
  if (geteuid() != 0) hostile.emplace_back(locked, "Permission denied");
  // Each kind of input: its arguments for a file, and what the message calls it.
  auto key = [](const std::string &text) {
    return [text](const std::string &file) {
      std::string t = text;
      t.replace(t.find("FILE"), 4, file);
      return TempScenario("hostile-key", t);
    };
  };
  const auto imageKey = key("[flash]\nimage = \"FILE\"\n");
  const auto sfdpKey = key("[spi_flash]\nsfdp = \"FILE\"\n");
  const auto volumeKey = key("[flash]\nsize = 0x1000000\n[[flash.region]]\ntype = \"volume\"\noffset = 0\n"
                             "size = 0x100000\nvolume_file = \"FILE\"\n");
  const std::pair<std::function<std::string(const std::string &)>, const char *> kinds[] = {
      {[](const std::string &f) { return "run " + f; }, "scenario file"},
      {[](const std::string &f) { return "sweep " + f; }, "scenario file"},
      {[](const std::string &f) { return "sfdp " + f; }, "SFDP image"},
      {[](const std::string &f) { return "flashmap " + f; }, "flash image"},
      {[](const std::string &f) { return "run --image " + f; }, "driver image"},
      {[&](const std::string &f) { return "run " + imageKey(f); }, "flash.image"},
      {[&](const std::string &f) { return "flashmap " + imageKey(f); }, "flash.image"},
      {[&](const std::string &f) { return "run " + sfdpKey(f); }, "spi_flash.sfdp"},
      {[&](const std::string &f) { return "run " + volumeKey(f); }, "flash.region[0].volume_file"},
  };
  for (const auto &[file, reason] : hostile) {
    for (const auto &[arguments, what] : kinds) {
      const std::string a = arguments(file);
      // A FIFO read as a file would block for ever: the timeout shows it as exit 124.
      const DxeSimOutput o = RunDxeSimCommand("timeout 60 " + BuildPath("dxe-sim") + " " + a + " 2>&1");
      EXPECT_EQ(o.status, 2) << a << " with " << file << "\n" << o.text;
      for (const std::string &part : {std::string(what), file, reason}) {
        EXPECT_NE(o.text.find(part), std::string::npos) << a << " with " << file << ": no \"" << part << "\"\n" << o.text;
      }
    }
  }
  std::filesystem::remove(fifo);
  std::filesystem::remove(sparse);
  std::filesystem::remove(locked);
}

// A report or a file that does not reach its place whole is exit 2 naming it, whatever
// the boot's own status would have been.
TEST(DxeSim, AnOutputThatCannotBeWrittenIsExitTwoNamingIt) {
  const std::string sfdp = SourcePath("Examples/sfdp-16mib.bin"), flash = SourcePath("Examples/flash-16mib.toml");
  for (const std::string &arguments : {std::string("run"), std::string("run --json --trace"), std::string("sweep"),
                                       "sfdp " + sfdp, "flashmap --json " + flash, std::string("--help")}) {
    for (const char *stdoutTo : {">/dev/full", ">&-"}) {
      const DxeSimOutput o = RunDxeSimCommand(BuildPath("dxe-sim") + " " + arguments + " 2>&1 " + stdoutTo);
      EXPECT_EQ(o.status, 2) << arguments << " " << stdoutTo << "\n" << o.text;
      EXPECT_NE(o.text.find("standard output"), std::string::npos) << arguments << " " << stdoutTo << "\n" << o.text;
    }
  }
  const DxeSimOutput full = RunDxeSim("run --timeline /dev/full");
  EXPECT_EQ(full.status, 2) << full.text;
  EXPECT_NE(full.text.find("--timeline: cannot write /dev/full: No space left on device"), std::string::npos)
      << full.text;
  EXPECT_NE(full.text.find("Leaks: none"), std::string::npos) << "the report is still printed\n" << full.text;
  const DxeSimOutput missing = RunDxeSim("run --timeline " + TempPath("no-such-dir/timeline.json"));
  EXPECT_EQ(missing.status, 2) << missing.text;
  EXPECT_NE(missing.text.find("--timeline: cannot create"), std::string::npos) << missing.text;
}

// Memory that runs out while a scenario is read is reported against the key being read.
TEST(DxeSim, MemoryRunningOutWhileReadingNamesTheKey) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit leaves";
#endif
  const std::string volume = TempPath("dxe-sim-test-big.fv");
  ASSERT_EQ(RunDxeSimCommand("truncate -s 240M " + volume).status, 0);
  const std::string path = TempScenario("big-volume", "[flash]\nsize = 0x10000000\n[[flash.region]]\ntype = \"volume\"\n"
                                                      "offset = 0\nsize = 0xF000000\nvolume_file = \"" + volume + "\"\n");
  // 150 MB of address space: enough to start and read, not for 240 MiB more.
  const DxeSimOutput o = RunDxeSimCommand("ulimit -v 150000; " + BuildPath("dxe-sim") + " " + path + " 2>&1");
  EXPECT_EQ(o.status, 2) << o.text;
  EXPECT_NE(o.text.find("key `flash.region[0].volume_file`: "), std::string::npos) << o.text;
  EXPECT_NE(o.text.find("memory"), std::string::npos) << o.text;
  std::filesystem::remove(volume);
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
