// dxe-sim run --timeline: a Trace Event Format file whose slices nest as the calls did,
// with the trace's calls and statuses, the same on every run.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <regex>

#include "Host/Firmware/Service.h"
#include "Host/Firmware/Services.h"
#include "Host/Record/Steps.h"
#include "SimTest.h"

using namespace simtest;

namespace {

struct Slice {
  int tid;
  std::string name, category, status;
  uint64_t ts, end;
  nlohmann::json args;
  std::vector<std::string> enclosing;  // names of the slices open on its track, outermost first
  bool nested = false;                 // another slice lies inside it
};

struct Checked {
  std::vector<Slice> slices;  // in the order they began
  std::vector<std::pair<nlohmann::json, std::vector<std::string>>> instants;  // with the driver track's open slices
  std::map<int, std::string> tracks;
};

// Every slice is complete (an "X" event with its duration, as a viewer groups and draws
// it without matching begins to ends), and the slices of a track nest: one that starts
// inside another ends inside it. Time never runs back from one slice's start to the next.
Checked CheckNesting(const nlohmann::json &file) {
  Checked c;
  std::map<int, std::vector<size_t>> open;  // per track, the slices still running at the current time
  uint64_t last = 0;
  auto closeUpTo = [&](int tid, uint64_t ts) {
    auto &stack = open[tid];
    // A slice of no duration holds what starts at its instant (the image's clock stands
    // still during a call); one that lasted has ended by its end.
    auto ended = [&](const Slice &sl) { return sl.end < ts || (sl.end == ts && sl.ts < ts); };
    while (!stack.empty() && ended(c.slices[stack.back()])) stack.pop_back();
  };
  for (const nlohmann::json &e : file.at("traceEvents")) {
    const std::string ph = e.at("ph");
    const int tid = e.at("tid");
    if (ph == "M") {
      if (e["name"] == "thread_name") c.tracks[tid] = e["args"]["name"];
      continue;
    }
    EXPECT_TRUE(ph == "X" || ph == "i") << "neither a complete slice nor an instant: " << e.dump();
    const uint64_t ts = e.at("ts");
    EXPECT_GE(ts, last) << e.dump();
    last = ts;
    closeUpTo(tid, ts);
    std::vector<std::string> enclosing;
    for (size_t i : open[tid]) enclosing.push_back(c.slices[i].name);
    if (ph == "X") {
      const uint64_t end = ts + e.at("dur").get<uint64_t>();
      if (!open[tid].empty()) {
        Slice &parent = c.slices[open[tid].back()];
        EXPECT_LE(end, parent.end) << e.dump() << " runs past " << parent.name << " on track " << tid;
        parent.nested = true;
      }
      const nlohmann::json args = e.value("args", nlohmann::json::object());
      c.slices.push_back({tid, e["name"], e.value("cat", ""), args.value("status", ""), ts, end, args, enclosing});
      open[tid].push_back(c.slices.size() - 1);
    } else {
      c.instants.emplace_back(e, enclosing);
    }
  }
  return c;
}

nlohmann::json ReadJson(const std::string &path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

std::string Temp(const std::string &name) { return TempPath("dxe-timeline-" + name); }

TEST(Timeline, NestsTheDriversCallsAsTheTraceHasThemAndIsTheSameOnEveryRun) {
  const std::string scenario = Temp("boot.toml");
  std::ofstream(scenario) << "[display]\nstatus_byte = 2\n[[fault]]\nservice = \"GetVariable\"\n"
                          << "[boot]\nevents = [\"AppendBootScript\", \"DxeSmmReadyToLock\", \"ExitBootServices\"]\n"
                          << "[flash]\nsize = 0x100000\n[[flash.region]]\ntype = \"volume\"\noffset = 0x10000\n"
                          << "size = 0x10000\nvolume_header_length = 0x48\n";
  const DxeSimOutput first = RunDxeSim("run --json --trace " + scenario + " --timeline " + Temp("1.json"));
  ASSERT_EQ(first.status, 0) << first.text;
  ASSERT_EQ(RunDxeSim("run " + scenario + " --timeline " + Temp("2.json")).status, 0);
  const nlohmann::json timeline = ReadJson(Temp("1.json"));
  EXPECT_EQ(timeline, ReadJson(Temp("2.json")));

  const Checked c = CheckNesting(timeline);
  EXPECT_EQ(c.tracks.at(1), "driver firmware calls");
  // The driver track's calls, in order and with their statuses, are the trace's.
  std::vector<std::string> fromTimeline, fromTrace;
  for (const Slice &s : c.slices) {
    if (s.tid == 1 && s.category == "firmware call") fromTimeline.push_back(s.name + " -> " + s.status);
  }
  const std::regex call(R"(call  (\S+) #\d+ -> (\S+).*)");
  const nlohmann::json report = nlohmann::json::parse(first.text);
  for (const auto &line : report["trace"]) {
    std::smatch m;
    const std::string text = line["text"];
    if (std::regex_match(text, m, call)) fromTrace.push_back(m[1].str() + " -> " + m[2].str());
  }
  EXPECT_EQ(fromTimeline, fromTrace);

  // A call from inside a notification nests under it; the notification has a track too.
  bool nestedInNotification = false;
  for (const Slice &s : c.slices) {
    if (s.tid == 1 && s.name == "CloseEvent" && !s.enclosing.empty() &&
        s.enclosing.back() == "notify FlashRegionExitBootServicesNotify") {
      nestedInNotification = true;
    }
  }
  EXPECT_TRUE(nestedInNotification);
  std::vector<std::string> names;
  for (const auto &[tid, name] : c.tracks) names.push_back(name);
  for (const char *track : {"boot event ExitBootServices", "notify FlashRegionExitBootServicesNotify"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), track), names.end()) << track;
  }

  bool injected = false, statusByte = false;
  for (const auto &[e, enclosing] : c.instants) {
    if (e["cat"] == "fault injected") injected = !enclosing.empty() && enclosing.back() == "GetVariable";
    if (e["cat"] == "hardware" && e["name"].get<std::string>().find("display status byte") != std::string::npos) {
      statusByte = true;
    }
  }
  EXPECT_TRUE(injected) << "the injected failure is marked inside the call it failed";
  EXPECT_TRUE(statusByte);
}

// What a person opens the default board's timeline for: the fourteen start-up steps
// and the module entry as slices on a track of their own (those that make no call too),
// every firmware call a slice named by its service with its number and status, and
// each SPI command, from its start until the driver read the controller idle, on the
// controller's track with the bytes it moved. A PSP that holds the flash shows as the
// host's wait before the first command.
TEST(Timeline, ShowsTheStepsTheCallsByServiceAndTheDevicesOnTracksOfTheirOwn) {
  const DxeSimOutput o = RunDxeSim("run --json --timeline " + Temp("default.json"));
  ASSERT_EQ(o.status, 0) << o.text;
  const Checked c = CheckNesting(ReadJson(Temp("default.json")));
  auto track = [&](const std::string &name) {
    for (const auto &[tid, n] : c.tracks) {
      if (n == name) return tid;
    }
    return -1;
  };
  std::vector<std::string> steps, expected;
  for (const sim::EntryStep &st : sim::EntrySteps()) {
    if (st.kind != sim::StepKind::Finaliser) expected.push_back(sim::StepLabel(st));
  }
  std::vector<std::string> commands;
  for (const Slice &sl : c.slices) {
    if (sl.tid == track("entry steps")) steps.push_back(sl.name);
    if (sl.tid == track("SPI controller")) {
      commands.push_back(sl.name);
      EXPECT_TRUE(sl.args.contains("out") && sl.args.contains("in")) << sl.args.dump();
    }
    if (sl.category == "firmware call") {
      EXPECT_NE(sim::FindService(sl.name), nullptr) << sl.name;
      EXPECT_TRUE(sl.args.contains("call") && sl.args.contains("status")) << sl.name << " " << sl.args.dump();
    }
  }
  EXPECT_EQ(steps.size(), 15u);
  EXPECT_EQ(steps, expected);
  const nlohmann::json report = nlohmann::json::parse(o.text);
  ASSERT_FALSE(report["spi_transactions"].empty());
  EXPECT_EQ(commands.size(), report["spi_transactions"].size());
  for (const std::string &name : commands) EXPECT_EQ(name.rfind("SPI command 0x", 0), 0u) << name;

  std::ifstream in(SourcePath("Examples/psp-holds-flash.toml"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text.replace(text.find("\"sfdp-16mib.bin\""), 16, "\"" + SourcePath("Examples/sfdp-16mib.bin") + "\"");
  std::ofstream(Temp("psp.toml")) << text;
  ASSERT_EQ(RunDxeSim("run " + Temp("psp.toml") + " --timeline " + Temp("psp.json")).status, 0);
  const Checked psp = CheckNesting(ReadJson(Temp("psp.json")));
  const Slice *wait = nullptr, *first = nullptr;
  for (const Slice &sl : psp.slices) {
    if (psp.tracks.at(sl.tid) == "PSP" && wait == nullptr) wait = &sl;
    if (psp.tracks.at(sl.tid) == "SPI controller" && first == nullptr) first = &sl;
  }
  ASSERT_NE(wait, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(wait->name, "the host waits: the PSP holds the flash");
  EXPECT_LT(wait->end, first->ts);
}

TEST(Timeline, AHaltEndsEveryOpenSliceAndIsMarked) {
  const std::string path = Temp("halt.json");
  const DxeSimOutput o = RunDxeSim("run " + SourcePath("Examples/halt-stops-boot.toml") + " --timeline " + path);
  ASSERT_EQ(o.status, 4) << o.text;
  const Checked c = CheckNesting(ReadJson(path));
  size_t halts = 0;
  for (const auto &[e, enclosing] : c.instants) halts += e["cat"] == "halt";
  EXPECT_EQ(halts, 2u) << "the AssertHalt marker and the halted boot";
  ASSERT_FALSE(c.slices.empty());
  EXPECT_EQ(c.slices.front().name, "start-up");
  EXPECT_EQ(c.slices.back().name, "InstallProtocolInterface") << "the last call before the halt";
}

TEST(Timeline, MisuseIsMarkedInsideTheCallThatFlaggedIt) {
  sim::Simulation sim(Toml(""));
  sim.platform().EnableTimeline();
  sim.Run("peer", [&] {
    static uint64_t notPool = 0;
    (void)sim.platform().bootServices.FreePool(&notPool);
  });
  const Checked c = CheckNesting(sim.platform().timeline->Json());
  ASSERT_EQ(c.instants.size(), 1u);
  EXPECT_EQ(c.instants[0].first["cat"], "misuse");
  EXPECT_EQ(c.instants[0].second, (std::vector<std::string>{"peer", "FreePool"}));
}

TEST(Timeline, AnUnwritableFileIsExitTwo) {
  const DxeSimOutput o = RunDxeSim("run --timeline /nonexistent/dir/t.json");
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.text.find("--timeline"), std::string::npos) << o.text;
}

}  // namespace

namespace {

// A boot that hangs polling makes more accesses than the timeline keeps: it says how
// many it dropped, stays whole, and still shows how the boot ended.
TEST(Timeline, AHungBootKeepsABoundedWholeFile) {
  std::ifstream in(SourcePath("Examples/psp-holds-flash.toml"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text.replace(text.find("hold_polls = 200"), 16, "hold_polls = 1000000000");
  text.replace(text.find("\"sfdp-16mib.bin\""), 16, "\"" + SourcePath("Examples/sfdp-16mib.bin") + "\"");
  const std::string scenario = Temp("hang.toml");
  std::ofstream(scenario) << text << "\n[firmware]\npoll_budget = 300000\n";
  const DxeSimOutput o = RunDxeSim("run " + scenario + " --timeline " + Temp("hang.json"));
  ASSERT_EQ(o.status, 3) << o.text.substr(0, 2000);
  const nlohmann::json timeline = ReadJson(Temp("hang.json"));
  EXPECT_GT(timeline["otherData"]["dropped_events"].get<size_t>(), 0u);
  // Past the limit only the ends of open slices and how the boot ended are added.
  EXPECT_LE(timeline["traceEvents"].size(), sim::Timeline::kMaxEvents + 64);
  const Checked c = CheckNesting(timeline);
  ASSERT_FALSE(c.instants.empty());
  EXPECT_EQ(c.instants.back().first["cat"], "abort");
}

}  // namespace

namespace {

// Under the emulator the clock is the image's instruction count: a firmware call takes
// none of the image's instructions, the code between two calls takes some, and the
// start-up slice ends at the count the emulator reached.
TEST(Timeline, TheShippedImagesClockIsItsInstructionCount) {
  const std::string image = SourcePath("build/efi/DisplayConfigDxe.efi");
  ASSERT_TRUE(std::filesystem::exists(image)) << "build the image first: make efi";
  sim::Scenario s = sim::DefaultScenario();
  s.image = image;
  sim::Simulation sim(s);
  sim.platform().EnableTimeline();
  ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
  const nlohmann::json file = sim.platform().timeline->Json();
  EXPECT_EQ(file["otherData"]["clock"], "1 us per instruction the image executed");
  const Checked c = CheckNesting(file);
  ASSERT_GT(c.slices.size(), 10u);

  uint64_t last = 0, calls = 0, advanced = 0, startUpEnd = 0, leaves = 0;
  for (const Slice &sl : c.slices) {
    if (sl.tid != 1) continue;
    const bool call = sl.category == "firmware call";
    if (call && sl.enclosing.size() == 1) {
      ++calls;
      advanced += sl.ts > last;
      last = sl.end;
    }
    // A call that ran none of the image's code (no notification inside) took no time.
    if (call && !sl.nested) {
      ++leaves;
      EXPECT_EQ(sl.end, sl.ts) << sl.name;
    }
    if (sl.enclosing.empty() && sl.name == "start-up") startUpEnd = sl.end;
  }
  EXPECT_GT(leaves, 10u);
  EXPECT_GT(calls, 10u);
  EXPECT_GE(advanced, calls - 1) << "the image runs code between one call and the next";
  EXPECT_EQ(startUpEnd, sim.crossing()->Instructions());
  EXPECT_GT(startUpEnd, 1000u);
}

}  // namespace
