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
#include "Host/Sweep/Sweep.h"
#include "SimTest.h"

using namespace sim;
using namespace simtest;

namespace {

std::set<std::pair<std::string, uint32_t>> CallsOf(const BootRun &run) {
  std::set<std::pair<std::string, uint32_t>> calls;
  for (const TraceEvent &e : run.sim->platform().trace.Events()) {
    if (e.kind == TraceKind::Call) calls.insert({e.name, static_cast<uint32_t>(e.a)});
  }
  return calls;
}

bool Mentions(const std::vector<std::string> &problems, const std::string &text) {
  for (const std::string &p : problems) {
    if (p.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TEST(Sweep, FailsEveryCallOfTheBootOnceAndTheDefaultPlatformPasses) {
  const SweepResult r = RunSweep(DefaultScenario());
  EXPECT_EQ(r.Failed(), 0u) << [&] {
    std::ostringstream out;
    SweepText(r, out);
    return out.str();
  }();

  std::set<std::pair<std::string, uint32_t>> swept;
  for (const SweepCase &c : r.cases) {
    if (c.firstService.empty()) swept.insert({c.service, c.call});
  }
  EXPECT_EQ(swept, CallsOf(RunBoot(DefaultScenario())));

  // Only the entry's own install decides the entry status; frees are not failed. The
  // calls the finalisers make after that failed entry are failed in turn.
  size_t entryFailures = 0;
  std::set<std::string> finaliserCalls;
  for (const SweepCase &c : r.cases) {
    if (c.service == "FreePool") {
      EXPECT_FALSE(c.injected);
    }
    if (!c.firstService.empty()) {
      EXPECT_EQ(c.firstService, "InstallProtocolInterface");
      finaliserCalls.insert(c.service);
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
    return uint64_t{0};
  };
  SweepExpectation expect{EFI_SUCCESS, {}, flash(baseline), {}, {}};
  BootRun relocated = RunBoot(DefaultScenario());  // the baseline still holds the real address
  ASSERT_NE(flash(relocated), flash(baseline));
  EXPECT_TRUE(Mentions(JudgeBoot(relocated, expect), "not where the baseline boot had it"));
  relocated.sim.reset();
  EXPECT_FALSE(Mentions(JudgeBoot(baseline, expect), "not where the baseline boot had it"));
}

TEST(Sweep, JudgeChecksTheEntryStatusAndTheOutcome) {
  BootRun ok = RunBoot(DefaultScenario());
  EXPECT_TRUE(Mentions(JudgeBoot(ok, {EFI_OUT_OF_RESOURCES, {}, {}, {}, {}}), "expected EFI_OUT_OF_RESOURCES"));

  BootRun hung;
  hung.sim = std::make_unique<Simulation>(DefaultScenario());
  hung.sim->Start();
  hung.sim->Run("a poll", [] { AbortRun(Outcome::Hung, "poll budget spent"); });
  EXPECT_TRUE(Mentions(JudgeBoot(hung, {EFI_SUCCESS, {}, {}, {}, {}}), "hung during a poll: poll budget spent"));
}

TEST(Sweep, CommandPrintsTheTableAndExitsOneWhenABootFails) {
  const DxeSimOutput ok = RunDxeSim("sweep --json");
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
  std::ofstream(path) << "[cpu]\nsignature = 0x00A20F12\n[psp]\nsmn_value = 0xFDE00123\nhold_polls = 100000\n"
                          "[firmware]\npoll_budget = 1000\n[flash_catalogue]\nselected_token = 0\n"
                          "[[flash_part]]\ntoken = 1\ninterface_type = 3\nid = 0x001840EF\n";
  const DxeSimOutput hung = RunDxeSim("sweep " + path);
  EXPECT_EQ(hung.status, 1) << hung.text;
  EXPECT_NE(hung.text.find("boot without failures: hung"), std::string::npos) << hung.text;
  EXPECT_EQ(RunDxeSim("sweep /nonexistent/scenario.toml").status, 2);
}
