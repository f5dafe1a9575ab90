// The host build's callbacks crash too: with the service table pointer a callback reads
// cleared after the entry, or the page of the debug mask made read-only, each kind of
// callback faults inside the driver's own code. The boot ends as a crash report naming
// the callback, and the peer that called it reads no answer from it.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <functional>
#include <sstream>

#include "Host/Display/GraphicsDriver.h"
#include "Host/Platform/Areas.h"
#include "Host/Platform/Simulation.h"
#include "Host/Report/Report.h"
#include "DriverGlobals.h"
#include "SimTest.h"

namespace {

void ClearPointer(sim::Simulation &sim, const char *name) {
  void **pointer = DriverGlobal<void *>(sim.image(), name);
  ASSERT_NE(pointer, nullptr) << name;
  *pointer = nullptr;
}

// The page holding the driver's debug mask, with the rights given.
void ProtectDebugMask(sim::Simulation &sim, int rights) {
  const auto address = reinterpret_cast<uint64_t>(DriverGlobal<UINT32>(sim.image(), "mDebugMask"));
  ASSERT_NE(address, 0u);
  const uint64_t page = address & ~uint64_t{0xFFF};
  ASSERT_EQ(mprotect(reinterpret_cast<void *>(page), 0x1000, rights), 0);
}

EFI_HANDLE Igpu(sim::Simulation &sim) { return sim.platform().Part<sim::DisplayState>().controllers.front().handle; }

struct Case {
  const char *toml;
  const char *phase;
  const char *callback;
  // What happens after a completed entry: breaks the callback and calls it as its peer does.
  std::function<void(sim::Simulation &)> act;
};

TEST(CallbackCrash, EachKindOfCallbackThatFaultsIsACrashReportNamingIt) {
  const Case cases[] = {
      {"", "query igpu instance 0", "EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL.Query PlatformToDriverQuery",
       [](sim::Simulation &sim) {
         ClearPointer(sim, "mBootServices");
         sim::QueryEveryController(sim);
         // The graphics driver keeps nothing of a Query that never returned.
         EXPECT_TRUE(sim.platform().Part<sim::DisplayState>().queries.empty());
       }},
      {"", "response igpu instance 0",
       "EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL.Response PlatformToDriverResponse",
       [](sim::Simulation &sim) {
         sim::QueryRecord q = sim::Query(sim, Igpu(sim), 0, "igpu");
         ASSERT_TRUE(q.returned);
         ClearPointer(sim, "mBootServices");
         EXPECT_FALSE(sim::Respond(sim, q));
         EXPECT_FALSE(q.responseStatus);
         EXPECT_EQ(sim.heldBlocks.size(), 1u);  // the block is still the graphics driver's
       }},
      {"", "end of boot", "DEBUG_MASK_PROTOCOL.SetDebugMask SetDebugMask",
       [](sim::Simulation &sim) {
         ProtectDebugMask(sim, PROT_READ);
         sim.Run("end of boot", [&] { sim::DiagnosticsEndOfBoot(sim); });
         ProtectDebugMask(sim, PROT_READ | PROT_WRITE);
       }},
      {"[boot]\nevents = [\"ExitBootServices\"]\n", "event ExitBootServices",
       "the event notify function OnExitBootServices",
       [](sim::Simulation &sim) {
         ClearPointer(sim, "mBootServices");
         sim.Drive("ExitBootServices");
       }},
      {"[smm]\nin_smm = true\nvariable_protocol = \"late\"\n", "event SmmVariableInstalled",
       "the SMM protocol notify function FlashRegionSmmVariableNotify",
       [](sim::Simulation &sim) {
         ClearPointer(sim, "mFlashRegionSmst");
         sim.Drive("SmmVariableInstalled");
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.callback);
    sim::BootRun run;
    run.sim = std::make_unique<sim::Simulation>(simtest::Toml(c.toml));
    sim::Simulation &sim = *run.sim;
    ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
    c.act(sim);
    ASSERT_TRUE(sim.abort);
    EXPECT_EQ(sim::OutcomeName(sim.abort->outcome), std::string("crashed")) << sim.abort->detail;
    EXPECT_EQ(sim.abortPhase, c.phase);
    EXPECT_EQ(sim.abortCallback, c.callback);
    std::ostringstream text;
    sim::ReportText(run, false, text);
    EXPECT_NE(text.str().find("BOOT crashed during " + std::string(c.phase) + ", in " + c.callback + ": "),
              std::string::npos)
        << text.str();
  }
}

}  // namespace
