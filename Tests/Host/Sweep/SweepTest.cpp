// The fault sweep: every call of a boot is failed once, and each boot is judged on what
// the platform holds afterwards.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "Guid/BootScript.h"
#include "Guid/PcdTokenSpaces.h"
#include "Host/Environment/State.h"
#include "Library/FlashMapLib.h"
#include "Host/Report/Report.h"
#include "Host/Sweep/Sweep.h"
#include "SimTest.h"
#include "Tests/DriverGlobals.h"

using namespace sim;
using namespace simtest;

namespace {

// Pairs each traced call's service name with its number, the same pair a SweepCase holds in
// service and call. Being a set, it compares equal whatever the order of the calls.
std::set<std::pair<std::string, uint32_t>> CallsOf(const BootRun &run) {
  std::set<std::pair<std::string, uint32_t>> calls;
  for (const TraceEvent &e : run.sim->platform().trace.Events()) {
    if (e.kind == TraceKind::Call) calls.insert({e.name, static_cast<uint32_t>(e.a)});
  }
  return calls;
}

// Matches a fragment, not the whole text, so a caller can leave out the parts of a problem that
// vary between runs, such as addresses. An empty list gives false.
bool Mentions(const std::vector<std::string> &problems, const std::string &text) {
  for (const std::string &p : problems) {
    if (p.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TEST(Sweep, FailsEveryCallOfTheBootOnceAndTheDefaultPlatformPasses) {
  const SweepResult r = RunSweep(DefaultScenario());
  // The lambda runs only when the check fails, so the whole sweep table is printed just for a
  // sweep with failed boots.
  EXPECT_EQ(r.Failed(), 0u) << [&] {
    std::ostringstream out;
    SweepText(r, out);
    return out.str();
  }();

  std::set<std::pair<std::string, uint32_t>> swept;
  for (const SweepCase &c : r.cases) {
    // An empty firstService marks a boot with a single failure. Boots with a second one are kept
    // out, as their calls come after a failed entry and need not occur in a normal boot.
    if (c.firstService.empty()) swept.insert({c.service, c.call});
  }
  // Equality works both ways: a call the sweep missed and a case for a call the normal boot never
  // makes both fail here.
  EXPECT_EQ(swept, CallsOf(RunBoot(DefaultScenario())));

  // Only the entry's own install decides the entry status; frees are not failed. The
  // calls the finalisers make after that failed entry are failed in turn.
  size_t entryFailures = 0;
  std::set<std::string> finaliserCalls;
  for (const SweepCase &c : r.cases) {
    // Frees still have a case each, which the comparison above needs, but nothing is injected into
    // them.
    if (c.service == "FreePool") {
      EXPECT_FALSE(c.injected);
    }
    if (!c.firstService.empty()) {
      EXPECT_EQ(c.firstService, "InstallProtocolInterface");
      finaliserCalls.insert(c.service);
      // Leaves the count below to boots with one failure.
      continue;
    }
    if (c.outcome == "entry EFI_OUT_OF_RESOURCES") {
      ++entryFailures;
      EXPECT_EQ(c.service, "InstallProtocolInterface");
      EXPECT_EQ(c.phase, "start-up");
    }
  }
  EXPECT_EQ(entryFailures, 1u);
  EXPECT_EQ(finaliserCalls, (std::set<std::string>{"Pcd.Set64", "UninstallMultipleProtocolInterfaces"}));
}

TEST(Sweep, FailureStatusIsTheOneAFirmwareGives) {
  // An empty status means there is no failure to inject. Pcd.Get32 returns the value itself and so
  // has no status to fail with, while Pcd.Set32 does return one.
  struct Case {
    const char *service;
    std::optional<uint64_t> status;
  } const cases[] = {
      {"AllocatePool", EFI_OUT_OF_RESOURCES}, {"LocateProtocol", EFI_NOT_FOUND},
      {"HandleProtocol", EFI_UNSUPPORTED},    {"FreePool", std::nullopt},
      {"Pcd.Get32", std::nullopt},            {"Pcd.Set32", EFI_INVALID_PARAMETER},
      {"SomeDevice.Op", EFI_DEVICE_ERROR},
  };
  for (const Case &c : cases) EXPECT_EQ(SweepFailureStatus(c.service), c.status) << c.service;
}

// A boot the driver got right, then changed the way a faulty driver would leave it.
TEST(Sweep, JudgeNamesWhatAFaultyDriverLeftBehind) {
  struct Case {
    const char *name;
    bool entryFails;
    void (*spoil)(Simulation &);
    const char *problem;
  };
  static int anchor;
  const Case cases[] = {
      {"temporary buffer kept", false,
       [](Simulation &sim) {
         void *buffer = nullptr;
         (void)sim.platform().memory.AllocatePool(Pool::Boot, EfiBootServicesData, 32, &buffer);
       },
       "leaked 32 bytes"},
      {"access the platform refuses", false,
       [](Simulation &sim) { sim.platform().Flag(sim::MisuseId::BadFree, {.service = "FreePool"}, "FreePool twice"); },
       "firmware misuse: FreePool twice"},
      {"event left open after a failed entry", true,
       [](Simulation &sim) {
         EFI_EVENT e = nullptr;
         (void)sim.platform().events.Create(0, TPL_CALLBACK, nullptr, nullptr, nullptr, &e, "start-up");
       },
       "event created during start-up still open"},
      {"address left registered after a failed entry", true,
       [](Simulation &sim) { sim.platform().Part<EnvironmentState>().addressRegistrations.push_back({true, 0x1000}); },
       "address 0x1000 still registered"},
      {"protocol left on the image handle after a failed entry", true,
       [](Simulation &sim) {
         EFI_HANDLE h = sim.platform().imageHandle;
         (void)sim.platform().protocols.Install(&h, kPlatformVendorGuid, &anchor, "driver");
       },
       "left on the image handle"},
      {"interface left inside the unloaded image", true,
       [](Simulation &sim) {
         EFI_HANDLE h = nullptr;
         (void)sim.platform().protocols.Install(&h, kPlatformVendorGuid, &DRIVER_VAR(sim.image(), mNullIdRegionBase),
                                                "driver");
       },
       "'s interface points into the unloaded image"},
      {"a published block pointing into the unloaded image", true,
       [](Simulation &sim) {
         void *block = nullptr;
         (void)sim.platform().memory.AllocatePool(Pool::Boot, EfiBootServicesData, 16, &block);
         *static_cast<void **>(block) = &DRIVER_VAR(sim.image(), mNullIdRegionBase);
         (void)sim.platform().SetConfigurationTable(kPlatformVendorGuid, block);
       },
       ", through the block at"},
      {"a configuration table in freed memory", true,
       [](Simulation &sim) {
         void *block = nullptr;
         (void)sim.platform().memory.AllocatePool(Pool::Boot, EfiBootServicesData, 16, &block);
         (void)sim.platform().SetConfigurationTable(kPlatformVendorGuid, block);
         (void)sim.platform().memory.FreePool(Pool::Boot, block);
       },
       "points into memory freed during"},
      {"boot script state left published after a failed entry", true,
       [](Simulation &sim) {
         sim.platform().pcd.Find(gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE_ADDRESS)->value += 0x1000;
       },
       "boot script PCD 0x30000 left at"},
  };
  // The module entry's install is the last InstallProtocolInterface of start-up.
  uint32_t entryInstall = 0;
  {
    Simulation probe(DefaultScenario());
    probe.Start();
    entryInstall = Calls(probe.platform(), "InstallProtocolInterface");
  }
  for (const Case &c : cases) {
    Scenario s = DefaultScenario();
    if (c.entryFails) s.faults.push_back({"InstallProtocolInterface", entryInstall, EFI_OUT_OF_RESOURCES});
    BootRun run = RunBoot(s);
    SweepExpectation expect;
    expect.entryStatus = c.entryFails ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    for (const auto &e : run.sim->platform().protocols.Record(run.sim->platform().imageHandle)->protocols) {
      expect.imageHandleProtocols.push_back(e.guid);
    }
    const PcdEntry *stateAddress =
        run.sim->platform().pcd.Find(gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE_ADDRESS);
    ASSERT_NE(stateAddress, nullptr);
    expect.bootScriptPcds = {{PCD_BOOT_SCRIPT_STATE_ADDRESS, stateAddress->value}};
    EXPECT_TRUE(JudgeBoot(run, expect).empty()) << c.name;
    c.spoil(*run.sim);
    run.leaks = run.sim->Leaks();
    EXPECT_TRUE(Mentions(JudgeBoot(run, expect), c.problem)) << c.name;
  }
}

// A boot whose flash image lies elsewhere than the baseline's is on another platform:
// a read outside the flash there reads host memory instead of faulting.
TEST(Sweep, JudgeRefusesABootWhoseFlashIsNotWhereTheBaselineHadIt) {
  BootRun baseline = RunBoot(DefaultScenario());
  const auto flash = [](const BootRun &run) {
    for (const auto &[base, size, name] : run.sim->platform().bus.Memories()) {
      if (name == "the memory-mapped flash") return base;
    }
    // Typed so that both returns of the lambda agree. If neither boot had the flash, both would
    // give 0 and the ASSERT_NE below would stop the test.
    return uint64_t{0};
  };
  // The lists are left empty, so the judge may report other problems too; the checks below
  // therefore look for the flash text alone.
  SweepExpectation expect{EFI_SUCCESS, {}, flash(baseline), {}, {}};
  BootRun relocated = RunBoot(DefaultScenario());  // the baseline still holds the real address
  ASSERT_NE(flash(relocated), flash(baseline));
  EXPECT_TRUE(Mentions(JudgeBoot(relocated, expect), "not where the baseline boot had it"));
  relocated.sim.reset();
  EXPECT_FALSE(Mentions(JudgeBoot(baseline, expect), "not where the baseline boot had it"));
}

TEST(Sweep, JudgeChecksTheEntryStatusAndTheOutcome) {
  BootRun ok = RunBoot(DefaultScenario());
  // The boot succeeds and the expectation is wrong on purpose, which shows that an unexpected
  // success is reported as well.
  EXPECT_TRUE(Mentions(JudgeBoot(ok, {EFI_OUT_OF_RESOURCES, {}, {}, {}, {}}), "expected EFI_OUT_OF_RESOURCES"));

  BootRun hung;
  hung.sim = std::make_unique<Simulation>(DefaultScenario());
  hung.sim->Start();
  // The expected text is put together from the outcome, the name given to Run and the reason given
  // to AbortRun.
  hung.sim->Run("a poll", [] { AbortRun(Outcome::Hung, "poll budget spent"); });
  EXPECT_TRUE(Mentions(JudgeBoot(hung, {EFI_SUCCESS, {}, {}, {}, {}}), "hung during a poll: poll budget spent"));
}

TEST(Sweep, CommandPrintsTheTableAndExitsOneWhenABootFails) {
  const DxeSimOutput ok = RunDxeSim("sweep --json");
  // Stops here on failure, since parsing output that is not JSON would throw.
  ASSERT_EQ(ok.status, 0) << ok.text;
  const nlohmann::json j = nlohmann::json::parse(ok.text);
  EXPECT_EQ(j["failed"], 0);
  ASSERT_FALSE(j["cases"].empty());
  for (const char *key : {"service", "call", "phase", "injected_status", "outcome", "passed", "problems"}) {
    EXPECT_TRUE(j["cases"][0].contains(key)) << key;
  }
  EXPECT_NE(RunDxeSim("sweep").text.find(" passed, 0 failed"), std::string::npos);

  // A platform on which the boot itself hangs fails before any call is failed.
  const std::string path = TempPath("dxe-sim-sweep-hang.toml");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the command reads it. The hold lasts 100000 polls against a budget of 1000, so the budget runs
  // out first and the boot hangs.
  std::ofstream(path) << "[cpu]\nsignature = 0x00A20F12\n[psp]\nsmn_value = 0xFDE00123\nhold_polls = 100000\n"
                          "[firmware]\npoll_budget = 1000\n[flash_catalogue]\nselected_token = 0\n"
                          "[[flash_part]]\ntoken = 1\ninterface_type = 3\nid = 0x001840EF\n";
  const DxeSimOutput hung = RunDxeSim("sweep " + path);
  EXPECT_EQ(hung.status, 1) << hung.text;
  EXPECT_NE(hung.text.find("boot without failures: hung"), std::string::npos) << hung.text;
  // A scenario that cannot be opened exits with 2, apart from the 1 of a failed boot.
  EXPECT_EQ(RunDxeSim("sweep /nonexistent/scenario.toml").status, 2);
}

namespace {

// A runtime image with the address registration protocol: the entry registers five
// addresses, and the finalisers withdraw them when the module entry fails.
Scenario RuntimeImage() { return Toml("[driver]\nimage_type = \"runtime\"\n"); }

uint32_t EntryInstallOf(const Scenario &s) {
  Simulation probe(s);
  probe.Start();
  return Calls(probe.platform(), "InstallProtocolInterface");
}

// A boot whose module entry fails, with what the sweep expects of it, read before the
// driver ran as the sweep reads it.
struct FailedEntry {
  BootRun run;
  SweepExpectation expect;
};

FailedEntry RunFailedEntry(const Scenario &s) {
  FailedEntry f;
  f.expect.entryStatus = EFI_OUT_OF_RESOURCES;
  f.run = RunBoot(s, [&](Simulation &sim) {
    const Platform &p = sim.platform();
    if (const HandleRecord *r = p.protocols.Record(p.imageHandle)) {
      for (const ProtocolEntry &e : r->protocols) f.expect.imageHandleProtocols.push_back(e.guid);
    }
    for (uint64_t token : {PCD_BOOT_SCRIPT_STATE_ADDRESS, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS}) {
      if (const PcdEntry *e = p.pcd.Find(gBootScriptPcdTokenSpaceGuid, token)) f.expect.bootScriptPcds.emplace_back(token, e->value);
    }
  });
  return f;
}

}  // namespace

// Neither entry of the registration protocol answers a status: what the platform
// refused there is its doing, and the driver's withdrawals stay right.
TEST(Sweep, JudgeLeavesToTheFaultWhatTheRegistrationProducerRefused) {
  const Scenario base = RuntimeImage();
  const uint32_t install = EntryInstallOf(base);
  struct Case {
    const char *name;
    std::vector<FaultSpec> faults;
    bool extraAddress;   // an address the driver never withdrew
    const char *problem;  // nullptr: the boot passes
  } const cases[] = {
      {"every address withdrawn", {}, false, nullptr},
      {"a refused withdrawal", {{"AddressRegistration.UnregisterAddress", 1, EFI_DEVICE_ERROR}}, false, nullptr},
      {"the last refused withdrawal", {{"AddressRegistration.UnregisterAddress", 5, EFI_DEVICE_ERROR}}, false, nullptr},
      {"a refused registration, then its withdrawal",
       {{"AddressRegistration.RegisterAddress", 2, EFI_DEVICE_ERROR}}, false, nullptr},
      {"one refused withdrawal does not cover two addresses",
       {{"AddressRegistration.UnregisterAddress", 1, EFI_DEVICE_ERROR}}, true, "still registered"},
      {"an address the driver kept", {}, true, "address 0x1000 still registered"},
  };
  for (const Case &c : cases) {
    Scenario s = base;
    s.faults = c.faults;
    s.faults.insert(s.faults.begin(), {"InstallProtocolInterface", install, EFI_OUT_OF_RESOURCES});
    FailedEntry f = RunFailedEntry(s);
    if (c.extraAddress) f.run.sim->platform().Part<EnvironmentState>().addressRegistrations.push_back({true, 0x1000});
    const std::vector<std::string> problems = JudgeBoot(f.run, f.expect);
    if (c.problem == nullptr) {
      EXPECT_TRUE(problems.empty()) << c.name << ": " << (problems.empty() ? "" : problems.front());
    } else {
      EXPECT_TRUE(Mentions(problems, c.problem)) << c.name;
    }
  }
}

// The host loads the image where it likes: a problem names an address in it as the
// reports do (the reported image base plus the offset), never where the host put it.
TEST(Sweep, ProblemTextsDoNotDependOnWhereTheHostLoadedTheImage) {
  const Scenario base = RuntimeImage();
  Scenario s = base;
  s.faults.push_back({"InstallProtocolInterface", EntryInstallOf(base), EFI_OUT_OF_RESOURCES});
  FailedEntry f = RunFailedEntry(s);
  Platform &p = f.run.sim->platform();
  uint64_t *variable = &DRIVER_VAR(f.run.sim->image(), mNullIdRegionBase);
  const uint64_t host = reinterpret_cast<uint64_t>(variable);
  const std::string reported = Hex(kReportedImageBase + (host - f.run.sim->image().Base()));
  ASSERT_NE(Hex(host), reported);
  // Left registered, and left as an interface inside the unloaded image.
  p.Part<EnvironmentState>().addressRegistrations.push_back({true, host});
  EFI_HANDLE h = nullptr;
  (void)p.protocols.Install(&h, kPlatformVendorGuid, variable, "driver");
  // A text that names memory of the host's own, here its stack, says so.
  const std::string stack = Hex(reinterpret_cast<uint64_t>(&h));
  p.Flag(MisuseId::BadFree, {.service = "FreePool"}, "FreePool(" + stack + ") frees no block");
  const std::vector<std::string> problems = JudgeBoot(f.run, f.expect);
  EXPECT_TRUE(Mentions(problems, "FreePool(a host address) frees no block"));
  EXPECT_FALSE(Mentions(problems, stack));
  EXPECT_TRUE(Mentions(problems, "address " + reported + " (mNullIdRegionBase) still registered"));
  EXPECT_TRUE(Mentions(problems, "points into the unloaded image (" + reported + ")"));
  EXPECT_FALSE(Mentions(problems, Hex(host)));
}

// Two runs of one sweep, each in a process of its own, print the same bytes.
TEST(Sweep, TwoRunsOfAPairSweepPrintTheSameBytes) {
  const std::string board = SourcePath("Examples/sweep-runtime-registered.toml");
  for (const char *how : {"sweep --pairs ", "sweep --pairs --json "}) {
    const DxeSimOutput first = RunDxeSim(how + board);
    const DxeSimOutput second = RunDxeSim(how + board);
    EXPECT_EQ(first.status, 0) << first.text.substr(first.text.size() > 2000 ? first.text.size() - 2000 : 0);
    EXPECT_EQ(first.text, second.text) << how;
  }
}
