// Report values about the driver come from what it did, never from the simulator
// working out what it would have done.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "Host/Display/GraphicsDriver.h"
#include "Host/Report/Report.h"
#include "Host/Report/Status.h"
#include "Host/FlashMap/FlashImage.h"
#include "SimTest.h"

namespace {

// A start-up that stops before its flash map step (a processor without the P-state
// status MSR faults in the TSC step) never looked anything up in the flash map: the
// report shows nothing found, though the map it would have read holds the regions.
TEST(ObservedReport, FlashLookupsAreWhatTheStartUpRecorded) {
  const sim::BootRun hung = sim::RunBoot(sim::DefaultScenario(), [](sim::Simulation &sim) {
    sim.platform().bus.msrs.erase(0xC0010063);
  });
  ASSERT_TRUE(hung.sim->abort);
  const nlohmann::json j = sim::ReportJson(hung, false);
  EXPECT_EQ(j["flash_map"]["null_id_region_base"], "0x0");
  EXPECT_EQ(j["flash_map"]["volume_data_address"], "0x0");
  EXPECT_FALSE(j["flash_map"]["map_at_pcd"]["entries"].empty());
  std::ostringstream text;
  sim::ReportText(hung, false, text);
  EXPECT_NE(text.str().find("driver recorded: null-id region 0x0, volume data 0x0"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("FlashMapGetRegion"), std::string::npos) << "no lookup the start-up never made";

  const sim::BootRun booted = sim::RunBoot(sim::DefaultScenario());
  EXPECT_EQ(sim::ReportJson(booted, false)["flash_map"]["null_id_region_base"],
            sim::Hex(booted.sim->platform().Find<sim::FlashImage>()->base));
}

// Without a configuration protocol there is nothing to ask: no status is made up.
TEST(ObservedReport, AQueryWithoutTheProtocolIsNotGivenAStatus) {
  sim::Simulation sim(sim::DefaultScenario());
  ASSERT_EQ(sim::ConfigurationProtocol(sim), nullptr);
  const sim::QueryRecord q = sim::Query(sim, nullptr, 0, "igpu");
  EXPECT_FALSE(q.called);
  sim::BootRun run;
  run.sim = std::make_unique<sim::Simulation>(sim::DefaultScenario());
  run.sim->platform().Part<sim::DisplayState>().queries = {q};
  EXPECT_TRUE(sim::ReportJson(run, false)["queries"][0]["status"].is_null());
}

}  // namespace
