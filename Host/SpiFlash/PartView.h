// The driver's flash part state after a boot, read from its image: the record of the
// part chosen and the SFDP results, with the catalogue walk seen from the PCD side.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <vector>

#include "Host/Platform/Simulation.h"
#include "Host/SpiFlash/Record.h"
#include "Library/SpiFlashLib.h"

namespace sim {

struct FlashPartView {
  std::optional<uint64_t> selectedToken;  // absent when the platform has no such PCD
  std::vector<uint64_t> tokensTried;      // main entries looked up, in order
  // For each token tried, the hardware accesses the driver made from its lookup to the
  // next one: 0 when the entry was passed over without touching the flash.
  std::vector<uint64_t> accessesPerToken;
  std::optional<FLASH_PART_RECORD> record;
  std::optional<PARALLEL_FLASH_INTERFACE> parallel;
  std::optional<SPI_FLASH_INTERFACE> spi;
  uint8_t sfdpValid = 0;
  uint8_t erase64KOpcode = 0;
};

FlashPartView ReadFlashPart(const Simulation &sim);

// The SPI commands as the report and the SFDP probe show them.
nlohmann::json SpiTransactionsJson(const std::vector<SpiTransaction> &transactions);
void SpiTransactionsText(const std::vector<SpiTransaction> &transactions, std::ostream &out);

}  // namespace sim
