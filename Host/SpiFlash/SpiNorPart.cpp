#include "Host/SpiFlash/SpiNorPart.h"

#include <algorithm>
#include <string>

#include "Host/Report/Status.h"
#include "Host/SpiFlash/FlashHold.h"
#include "Host/SpiFlash/Scenario.h"

namespace sim {
namespace {

constexpr uint8_t kReadSfdp = 0x5A;
constexpr uint32_t kAddressMask = 0xFFFFFF;
constexpr size_t kHeaderBytes = 16;  // the header and the first parameter header

// Read once: every boot's part reads the scenario's image or this one in place.
const std::vector<uint8_t> &BuiltIn() {
  static const std::vector<uint8_t> image = BuiltInSfdpImage();
  return image;
}

}  // namespace

SpiNorPart::SpiNorPart(const SpiPartSpec &spec) : spec_(spec), sfdp_(spec.sfdp ? *spec.sfdp : BuiltIn()) {
  DescribeSfdpSpace();
}

std::vector<uint8_t> SpiNorPart::Transfer(Platform &p, uint8_t opcode, const std::vector<uint8_t> &tx, size_t rx) {
  std::vector<uint8_t> out(rx, 0xFF);  // nothing drives the line: it floats high
  if (!spec_.present) return out;
  if (opcode == spec_.readIdOpcode) {
    for (size_t i = 0; i < rx && i < spec_.jedecId.size(); ++i) out[i] = spec_.jedecId[i];
  } else if (opcode == kReadSfdp) {
    if (tx.size() < 4) {
      Misuse(p, MisuseId::SfdpRead, "SFDP read with " + std::to_string(tx.size()) + " bytes after the opcode: the part needs three address bytes and a dummy byte");
      return out;
    }
    const uint32_t address = (uint32_t{tx[0]} << 16) | (uint32_t{tx[1]} << 8) | tx[2];
    if (rx > 0 && !InSfdpSpace(address, rx)) {
      Misuse(p, MisuseId::SfdpRead, "SFDP read of " + std::to_string(rx) + " bytes at " + Hex(address, 6) +
                    " lies outside the part's SFDP space (its header, parameter headers and the tables they point to)");
    }
    for (size_t i = 0; i < rx; ++i) {
      const size_t at = (address + i) & kAddressMask;
      out[i] = at < sfdp_.size() ? sfdp_[at] : 0xFF;
    }
  }
  return out;
}

// What the tables describe: the header and first parameter header always (a reader
// must look to learn there is no SFDP), and with a signature every parameter header
// and the table it points to.
void SpiNorPart::DescribeSfdpSpace() {
  space_.push_back({0, kHeaderBytes});
  auto at = [&](size_t i) -> uint32_t { return i < sfdp_.size() ? sfdp_[i] : 0xFF; };
  if (at(0) != 'S' || at(1) != 'F' || at(2) != 'D' || at(3) != 'P') return;
  const uint32_t headers = at(6) + 1;
  space_.push_back({8, 8 * headers});
  for (uint32_t h = 0; h < headers; ++h) {
    const size_t ph = 8 + 8 * size_t{h};
    const uint32_t pointer = at(ph + 4) | (at(ph + 5) << 8) | (at(ph + 6) << 16);
    space_.push_back({pointer, 4 * at(ph + 3)});
  }
}

bool SpiNorPart::InSfdpSpace(uint32_t address, size_t count) const {
  for (size_t i = 0; i < count; ++i) {
    const uint32_t a = static_cast<uint32_t>((address + i) & kAddressMask);
    const bool inside = std::any_of(space_.begin(), space_.end(), [a](const Range &r) {
      return ((a - r.start) & kAddressMask) < r.length;
    });
    if (!inside) return false;
  }
  return true;
}

}  // namespace sim
