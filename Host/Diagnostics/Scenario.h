// Scenario parts of the processor timing and the debug services.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

// One P-state definition: frequency ID and divisor ID.
struct PstateSpec {
  uint8_t fid = 0;
  uint8_t did = 0;
};

// [cpu] P-states and TSC, [tsc], [debug]: the processor timing and the debug services.
struct DiagnosticsSpec {
  uint8_t currentPstate = 0;  // MSR 0xC0010063 bits 2:0
  std::vector<PstateSpec> pstates{{0x90, 0x08}, {0x78, 0x08}, {0x60, 0x08}};
  uint64_t tscHz = 3'600'000'000ULL;      // the virtual TSC's rate
  std::optional<uint64_t> tscTable;       // a TSC frequency table already published
  bool debugPrintProtocol = true;
};

}  // namespace sim
