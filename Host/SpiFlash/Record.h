// What the SPI flash models saw during a boot, for tests and the report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct SpiTransaction {
  uint8_t opcode;
  std::vector<uint8_t> tx, rx;
};

// FCH_SMI_CONTROL around one hold of the flash: the value found, the value while SMIs
// were blocked and the value written back when they were unblocked.
struct SmiHold {
  uint32_t before = 0, during = 0;
  std::optional<uint32_t> after;
};

struct SpiFlashRecord {
  std::vector<SpiTransaction> transactions;
  std::vector<SmiHold> smiHolds;
  std::vector<std::string> misuse;  // what the models refused or flagged
  uint64_t pspFlagPolls = 0;
};

}  // namespace sim
