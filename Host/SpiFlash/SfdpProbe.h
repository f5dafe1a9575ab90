// The driver's generic-part identification run against a part whose SFDP space is
// given, and an independent decode of that SFDP header and basic table, for an
// engineer looking at a dump from a new flash part.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "Host/SpiFlash/PartView.h"

namespace sim {

struct SfdpProbe {
  uint64_t status = 0;  // identification's status, as the part's answers show it
  std::optional<RunResult> abort;
  FlashPartView part;
  uint8_t erase4KOpcode = 0;
  std::vector<SpiTransaction> transactions;
  std::vector<std::string> misuse;  // what the platform's judges flagged during the run
};
// With an image, that shipped .efi runs under the emulator instead of the host build; either
// is booted through its entry, and what it derived is read where it registered it.
SfdpProbe ProbeSfdp(const std::vector<uint8_t> &sfdp, const std::string &image = {});

// JESD216 fields as the document names them; a short image decodes as far as it goes.
nlohmann::json DecodeSfdp(const std::vector<uint8_t> &sfdp);
// What the driver will treat as unusable in this part, each with its reason; empty
// when the part is fit for use.
std::vector<std::string> SfdpWarnings(const SfdpProbe &probe, const std::vector<uint8_t> &sfdp);
nlohmann::json SfdpProbeJson(const SfdpProbe &probe, const std::vector<uint8_t> &sfdp);
void SfdpProbeText(const SfdpProbe &probe, const std::vector<uint8_t> &sfdp, std::ostream &out);

}  // namespace sim
