// An area's settings are a part of the scenario: a copy owns its own (the sweep boots
// many copies of one scenario), and a part nobody set boots as its defaults.
#include <nlohmann/json.hpp>

#include "Host/Display/Scenario.h"
#include "Host/Report/Report.h"
#include "Host/SpiFlash/Scenario.h"
#include "SimTest.h"

using namespace simtest;

namespace {

nlohmann::json StatusReads(const sim::Scenario &s) {
  return sim::ReportJson(sim::RunBoot(s), false)["display"]["status_byte_reads"];
}

}  // namespace

TEST(ScenarioParts, ACopyChangesOnlyItsOwnPart) {
  const sim::Scenario board = Toml("[display]\nstatus_byte = 0x0C\n");
  sim::Scenario copy = board;
  copy.Part<sim::DisplaySpec>().statusByte = 0x00;
  copy.Part<sim::SpiFlashSpec>().spi.present = false;

  EXPECT_EQ(board.Part<sim::DisplaySpec>().statusByte, 0x0C);
  EXPECT_TRUE(board.Part<sim::SpiFlashSpec>().spi.present);
  EXPECT_EQ(StatusReads(board), nlohmann::json::array({"0x0C"}));
  EXPECT_EQ(StatusReads(copy), nlohmann::json::array({"0x00"}));

  // Assigning a scenario replaces the parts it had.
  copy = board;
  EXPECT_EQ(StatusReads(copy), nlohmann::json::array({"0x0C"}));
  EXPECT_TRUE(copy.Part<sim::SpiFlashSpec>().spi.present);
}

TEST(ScenarioParts, APartNobodySetBootsAsItsDefaults) {
  const sim::Scenario bare{};
  EXPECT_EQ(bare.Part<sim::DisplaySpec>().pci.size(), 1u);
  EXPECT_FALSE(bare.Part<sim::DisplaySpec>().statusByte);
  // No status given: the byte reads as an open bus.
  EXPECT_EQ(StatusReads(bare), nlohmann::json::array({"0xFF"}));
}
