// Report values about the driver come from what it did, never from the simulator
// working out what it would have done.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Host/Display/GraphicsDriver.h"
#include "Host/Report/Report.h"
#include "Host/Report/Status.h"
#include "Host/FlashMap/FlashImage.h"
#include "SimTest.h"

namespace {

// A start-up that stops before its flash map step (a processor without the P-state
// status MSR faults in the TSC step) never set up its flash region service: the report
// calls the map refused, though the map holds the regions, and shows no address the
// driver keeps in its own memory. A full boot is seen to take the DXE path.
TEST(ObservedReport, FlashLookupsAreWhatThePlatformSaw) {
  const sim::BootRun hung = sim::RunBoot(sim::DefaultScenario(), [](sim::Simulation &sim) {
    sim.platform().bus.msrs.erase(0xC0010063);
  });
  ASSERT_TRUE(hung.sim->abort);
  const nlohmann::json j = sim::ReportJson(hung, false);
  EXPECT_TRUE(j["flash_map"]["null_id_region_base"].is_null());
  EXPECT_TRUE(j["flash_map"]["volume_data_address"].is_null());
  EXPECT_TRUE(j["flash_map"]["region_service"]["runtime_services"].is_null());
  EXPECT_FALSE(j["flash_map"]["map_at_pcd"]["entries"].empty());
  std::ostringstream text;
  sim::ReportText(hung, false, text);
  // Not the map's address: it moves where the host holds 0xFF000000 itself.
  EXPECT_NE(text.str().find(" refused: the driver set up no flash region service"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("flash region service: not set up; ExitBootServices event none"), std::string::npos);
  EXPECT_EQ(text.str().find("FlashMapGetRegion"), std::string::npos) << "no lookup the start-up never made";

  const sim::BootRun booted = sim::RunBoot(sim::DefaultScenario());
  const nlohmann::json b = sim::ReportJson(booted, false)["flash_map"];
  EXPECT_EQ(b["region_service"]["runtime_services"],
            sim::Hex(reinterpret_cast<uint64_t>(&booted.sim->platform().runtimeServices)));
  EXPECT_EQ(b["region_service"]["exit_boot_services_event"], true);
  EXPECT_TRUE(b["region_service"]["smst"].is_null());
}

// The shipped image alone, as make package gives it (no map beside it), boots and
// reports: nothing in the report needs a name from the image.
TEST(ObservedReport, TheImageWithoutAMapReportsWhatThePlatformSaw) {
  const std::filesystem::path dir = std::filesystem::path(simtest::BuildPath("image-alone"));
  std::filesystem::create_directories(dir);
  const std::filesystem::path image = dir / "DisplayConfigDxe.efi";
  std::filesystem::copy_file(simtest::SourcePath("build/efi/DisplayConfigDxe.efi"), image,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(dir / "DisplayConfigDxe.map");
  const simtest::DxeSimOutput o =
      simtest::RunDxeSim("run " + simtest::SourcePath("Examples/default.toml") + " --image " + image.string());
  EXPECT_EQ(o.status, 0) << o.text;
  EXPECT_NE(o.text.find("TSC frequency: 3600000000 Hz"), std::string::npos) << o.text;
  EXPECT_NE(o.text.find("flash region service: DXE path; ExitBootServices event open"), std::string::npos) << o.text;
  EXPECT_NE(o.text.find("awaited protocol: not found, its notification open"), std::string::npos) << o.text;
  // The identification of a part from its SFDP tables needs no name from the image either.
  const simtest::DxeSimOutput sfdp = simtest::RunDxeSim("sfdp --json --image " + image.string() + " " +
                                                        simtest::SourcePath("Examples/sfdp-16mib.bin"));
  ASSERT_EQ(sfdp.status, 0) << sfdp.text;
  const nlohmann::json j = nlohmann::json::parse(sfdp.text);
  EXPECT_EQ(j["status"], "EFI_SUCCESS");
  EXPECT_EQ(j["size"], 0x1000000);
  EXPECT_EQ(j["erase_4k_opcode"], "0x20");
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
