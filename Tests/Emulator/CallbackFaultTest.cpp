// A fault in any callback of the shipped image (a removed relocation, a wrong stack
// offset, an instruction reading page 0) ends the boot as a crash report naming the
// callback: the peer that called it reads no answer from it, and the simulator itself
// goes on to write the report.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "Emulator/PatchedImage.h"
#include "Host/Display/State.h"
#include "Host/Platform/Simulation.h"
#include "Host/Report/Report.h"
#include "Host/Sweep/Sweep.h"
#include "SimTest.h"

namespace {

constexpr const char *kQuery = "EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL.Query";
constexpr const char *kResponse = "EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL.Response";
constexpr const char *kGet = "DEBUG_MASK_PROTOCOL.GetDebugMask";
constexpr const char *kSet = "DEBUG_MASK_PROTOCOL.SetDebugMask";
constexpr const char *kEventNotify = "the event notify function";
constexpr const char *kSmmNotify = "the SMM protocol notify function";

struct Callback {
  const char *function;  // as the map names it
  const char *callback;  // as its caller calls it
  const char *phase;     // the run it is called in
  const char *toml;      // a board that calls it
};

const Callback kCallbacks[] = {
    {"PlatformToDriverQuery", kQuery, "query igpu instance 0", ""},
    {"PlatformToDriverResponse", kResponse, "response igpu instance 0", ""},
    {"GetDebugMask", kGet, "end of boot", ""},
    {"SetDebugMask", kSet, "end of boot", ""},
    // Signalled once as it is registered, during the image entry.
    {"BdsAwaitedProtocolNotify", kEventNotify, "start-up", ""},
    {"BootScriptOnSmmReadyToLock", kSmmNotify, "event SmmReadyToLock",
     "[smm]\nin_smm = true\n[boot]\nevents = [\"SmmReadyToLock\"]\n"},
    {"FlashRegionExitBootServicesNotify", kEventNotify, "event ExitBootServices",
     "[boot]\nevents = [\"ExitBootServices\"]\n"},
    {"FlashRegionSmmVariableNotify", kSmmNotify, "event SmmVariableInstalled",
     "[smm]\nin_smm = true\nvariable_protocol = \"late\"\n[boot]\nevents = [\"SmmVariableInstalled\"]\n"},
};

const Callback &Find(const std::string &function) {
  for (const Callback &c : kCallbacks) {
    if (function == c.function) return c;
  }
  throw std::runtime_error("no callback " + function);
}

// Boots the patched image and checks the crash as the report gives it.
void ExpectCrashIn(const std::string &image, const Callback &c, const std::string &callback,
                   const std::string &detail) {
  sim::Scenario s = simtest::Toml(c.toml);
  s.image = image;
  const sim::BootRun run = sim::RunBoot(s);
  const sim::Simulation &sim = *run.sim;
  ASSERT_TRUE(sim.abort);
  EXPECT_EQ(sim::OutcomeName(sim.abort->outcome), std::string("crashed")) << sim.abort->detail;
  EXPECT_EQ(sim.abortPhase, c.phase);
  EXPECT_EQ(sim.abortCallback, callback);
  EXPECT_NE(sim.abort->detail.find(detail), std::string::npos) << sim.abort->detail;
  // The graphics driver keeps no answer of a Query that never returned.
  if (std::string(c.callback) == kQuery) {
    EXPECT_TRUE(sim.platform().Part<sim::DisplayState>().queries.empty());
  }

  std::ostringstream text;
  sim::ReportText(run, false, text);
  EXPECT_NE(text.str().find("BOOT crashed during " + std::string(c.phase) + ", in " + callback + ": "),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("last things the driver touched:"), std::string::npos);
  const nlohmann::json j = sim::ReportJson(run, false);
  EXPECT_EQ(j["outcome"], "crashed");
  EXPECT_EQ(j["abort"]["callback"], callback);
}

// The image's relocations are the callbacks' pointers in the two protocols it
// installs; without one, the member keeps the address the image was linked at, where
// nothing is loaded.
TEST(CallbackFault, RemovedRelocationOfEachCallbackIsACrashReportNamingIt) {
  const simtest::PatchedImage original;
  const std::vector<uint32_t> relocations = original.Relocations();
  ASSERT_EQ(relocations.size(), 4u);
  std::vector<std::string> seen;
  for (uint32_t target : relocations) {
    std::string function;
    for (const Callback &c : kCallbacks) {
      if (original.FunctionRva(c.function) == original.PointerAt(target)) function = c.function;
    }
    SCOPED_TRACE(function);
    ASSERT_FALSE(function.empty()) << "the relocation at " << sim::Hex(target) << " is no callback's";
    seen.push_back(function);
    simtest::PatchedImage patched;
    patched.RemoveRelocation(target);
    const std::string image = patched.Save("relocation-" + function);
    const uint64_t linkedAt = original.ImageBase() + original.PointerAt(target);
    const Callback &c = Find(function);
    ExpectCrashIn(image, c, std::string(c.callback) + " at " + sim::Hex(linkedAt) + ", outside the image",
                  "call to " + sim::Hex(linkedAt) + ", which holds no code");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"PlatformToDriverQuery", "PlatformToDriverResponse", "GetDebugMask",
                                            "SetDebugMask"}));
  std::filesystem::remove_all(simtest::PatchedImage::Directory());
}

// Code inside the callback faults: its first instruction made a read of page 0, in
// each kind of callback, and Query taking its GUID out-pointer from the wrong stack slot
// (the return address's, which points at page 0 too; the AND reads it first).
TEST(CallbackFault, FaultInsideEachCallbackIsACrashReportNamingIt) {
  // mov rax, [0x8]
  const std::vector<uint8_t> readPageZero = {0x48, 0x8B, 0x04, 0x25, 0x08, 0x00, 0x00, 0x00};
  for (const Callback &c : kCallbacks) {
    SCOPED_TRACE(c.function);
    simtest::PatchedImage patched;
    patched.Write(patched.FunctionRva(c.function), readPageZero);
    ExpectCrashIn(patched.Save(std::string("first-") + c.function), c, std::string(c.callback) + " " + c.function,
                  "read of 8 bytes at address 0x8");
  }
  // mov rbx, [rsp+0xD0]: the fifth argument, past eight pushes and a 0x68-byte frame.
  simtest::PatchedImage patched;
  const uint32_t load = patched.Find(patched.FunctionRva("PlatformToDriverQuery"),
                                     {0x48, 0x8B, 0x9C, 0x24, 0xD0, 0x00, 0x00, 0x00});
  patched.Write(load + 4, {0xA8});  // the return address's slot
  ExpectCrashIn(patched.Save("stack-offset-query"), Find("PlatformToDriverQuery"),
                std::string(kQuery) + " PlatformToDriverQuery", "read of 8 bytes at address 0xF0");
  std::filesystem::remove_all(simtest::PatchedImage::Directory());
}

// The sweep's listing boot of an image whose Query pointer lost its relocation is a
// failed row that says where the boot crashed.
TEST(CallbackFault, SweepRowOfACrashInACallbackNamesIt) {
  const simtest::PatchedImage original;
  const uint32_t query = original.FunctionRva("PlatformToDriverQuery");
  simtest::PatchedImage patched;
  for (uint32_t target : original.Relocations()) {
    if (original.PointerAt(target) == query) patched.RemoveRelocation(target);
  }
  sim::Scenario s = sim::DefaultScenario();
  s.image = patched.Save("sweep-relocation-query");
  const sim::SweepResult result = sim::RunSweep(s);
  const std::string where = std::string("crashed during query igpu instance 0, in ") + kQuery + " at " +
                            sim::Hex(original.ImageBase() + query) + ", outside the image";
  EXPECT_FALSE(result.listing.Passed());
  EXPECT_EQ(result.listing.outcome, where);
  ASSERT_FALSE(result.listing.problems.empty());
  EXPECT_EQ(result.listing.problems[0].rfind(where + ": call to ", 0), 0u) << result.listing.problems[0];
  std::filesystem::remove_all(simtest::PatchedImage::Directory());
}

}  // namespace
