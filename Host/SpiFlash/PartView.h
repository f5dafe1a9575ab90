// The driver's flash part as the platform saw it after a boot: the catalogue walk from
// the PCD side, and the record of the part chosen where the driver registered its
// address (a runtime image).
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
};

FlashPartView ReadFlashPart(const Simulation &sim);

// The SPI commands as the report and the SFDP probe show them.
nlohmann::json SpiTransactionsJson(const std::vector<SpiTransaction> &transactions);
void SpiTransactionsText(const std::vector<SpiTransaction> &transactions, std::ostream &out);

}  // namespace sim
