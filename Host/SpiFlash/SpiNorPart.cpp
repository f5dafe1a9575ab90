#include "Host/SpiFlash/SpiNorPart.h"

#include <algorithm>
#include <string>

#include "Host/Platform/Platform.h"
#include "Host/Report/Status.h"
#include "Host/SpiFlash/FlashHold.h"
#include "Host/SpiFlash/Scenario.h"

namespace sim {
namespace {

constexpr uint8_t kReadSfdp = 0x5A;
constexpr size_t kSfdpAddressAndDummy = 4;  // three address bytes and 8 dummy clocks
constexpr uint32_t kAddressMask = 0xFFFFFF;
constexpr size_t kHeaderBytes = 16;  // the header and the first parameter header

constexpr uint8_t kWriteEnable = 0x06, kWriteDisable = 0x04, kReadStatus = 0x05;
constexpr uint8_t kStatusBusy = 0x01, kStatusWriteEnabled = 0x02;

// What a program, erase or status write does to the part, and how long it keeps the
// part busy (typical times of a 128 Mbit part, in milliseconds).
struct Modification {
  const char *what = nullptr;
  unsigned milliseconds = 0;
};
Modification Modifies(uint8_t opcode) {
  switch (opcode) {
    case 0x01: return {"a status register write", 10};
    case 0x02: return {"a page program", 1};
    case 0x20: return {"a 4 KB sector erase", 45};
    case 0x52: return {"a 32 KB block erase", 120};
    case 0xD8: return {"a 64 KB block erase", 150};
    case 0x60:
    case 0xC7: return {"a chip erase", 40000};
    default: return {};
  }
}

// Commands every SPI NOR part of this class takes that change nothing: array reads
// (03h, 0Bh; the array itself is read through the memory-mapped window, so its bytes
// are not modelled here), release from deep power-down (ABh), the manufacturer and
// device ID (90h), reset enable and reset (66h, 99h).
bool Harmless(uint8_t opcode) {
  switch (opcode) {
    case 0x03:
    case 0x0B:
    case 0xAB:
    case 0x90:
    case 0x66:
    case 0x99:
      return true;
    default:
      return false;
  }
}

// Read once: every boot's part reads the scenario's image or this one in place.
const std::vector<uint8_t> &BuiltIn() {
  static const std::vector<uint8_t> image = BuiltInSfdpImage();
  return image;
}

}  // namespace

SpiNorPart::SpiNorPart(const SpiPartSpec &spec, std::set<uint8_t> readIdOpcodes)
    : spec_(spec), sfdp_(spec.sfdp ? *spec.sfdp : BuiltIn()), catalogueReadIds_(std::move(readIdOpcodes)) {
  DescribeSfdpSpace();
}

std::vector<uint8_t> SpiNorPart::Transfer(Platform &p, uint8_t opcode, const std::vector<uint8_t> &tx, size_t rx) {
  std::vector<uint8_t> out(rx, 0xFF);  // nothing drives the line: it floats high
  if (!spec_.present) return out;
  const bool busy = p.bus.tsc < busyUntil_;
  if (busy && opcode != kReadStatus) {
    // A busy part the catalogue's own opcodes made busy is the platform's doing too.
    Refuse(p, MisuseId::SpiNorCommand, busyByCatalogue_,
           "SPI command " + Hex(opcode, 2) + " while the part is busy (status bit 0 set): it takes nothing but a status read until it is done");
    return out;
  }
  if (opcode == spec_.readIdOpcode) {
    // The ID follows the opcode at once: bytes sent after it take the first ID bytes' clocks.
    if (!tx.empty() && rx > 0) {
      Misuse(p, MisuseId::SpiNorCommand, "read ID " + Hex(opcode, 2) + " with " + std::to_string(tx.size()) +
                                             " bytes sent after the opcode: the part clocks its ID out from the first byte after the opcode, so those ID bytes are lost");
    }
    for (size_t i = 0; i < rx && tx.size() + i < spec_.jedecId.size(); ++i) out[i] = spec_.jedecId[tx.size() + i];
  } else if (opcode == kReadSfdp) {
    ReadSfdp(p, tx, out);
  } else if (opcode == kReadStatus) {
    const uint8_t status = static_cast<uint8_t>((busy ? kStatusBusy : 0) | (writeEnabled_ ? kStatusWriteEnabled : 0));
    std::fill(out.begin(), out.end(), status);  // the part repeats its status while clocked
  } else if (opcode == kWriteEnable) {
    writeEnabled_ = true;
  } else if (opcode == kWriteDisable) {
    writeEnabled_ = false;
  } else if (const Modification m = Modifies(opcode); m.what != nullptr) {
    Modify(p, opcode, m.what, m.milliseconds);
  } else if (!Harmless(opcode)) {
    Refuse(p, MisuseId::SpiNorCommand, Named(opcode), "SPI command " + Hex(opcode, 2) + " is none the part has: it ignores it and the line floats high (0xFF)");
  }
  return out;
}

// A command the catalogue names as a read-ID opcode is sent with no bytes after it
// because the platform says so: what the part makes of it is noted, never charged to
// the driver.
void SpiNorPart::Refuse(Platform &p, MisuseId id, bool catalogueSaysSo, const std::string &text) {
  if (catalogueSaysSo) {
    p.trace.Note(text + " (the opcode is a read-ID opcode of the platform's catalogue)");
  } else {
    Misuse(p, id, text);
  }
}

void SpiNorPart::ReadSfdp(Platform &p, const std::vector<uint8_t> &tx, std::vector<uint8_t> &out) {
  if (tx.size() < kSfdpAddressAndDummy) {
    Refuse(p, MisuseId::SfdpRead, tx.empty() && Named(kReadSfdp), "SFDP read with " + std::to_string(tx.size()) + " bytes after the opcode: the part needs three address bytes and a dummy byte");
    return;
  }
  // Bytes sent past the dummy byte take the clocks of the first SFDP bytes.
  const size_t lost = tx.size() - kSfdpAddressAndDummy;
  if (lost > 0 && !out.empty()) {
    Misuse(p, MisuseId::SfdpRead, "SFDP read with " + std::to_string(tx.size()) + " bytes after the opcode: the part clocks SFDP data out after three address bytes and a dummy byte, so " +
                                      std::to_string(lost) + (lost == 1 ? " byte of it is lost" : " bytes of it are lost"));
  }
  const uint32_t address = static_cast<uint32_t>((((uint32_t{tx[0]} << 16) | (uint32_t{tx[1]} << 8) | tx[2]) + lost) & kAddressMask);
  if (!out.empty() && !InSfdpSpace(address, out.size())) {
    Misuse(p, MisuseId::SfdpRead, "SFDP read of " + std::to_string(out.size()) + " bytes at " + Hex(address, 6) +
                                      " lies outside the part's SFDP space (its header, parameter headers and the tables they point to)");
  }
  for (size_t i = 0; i < out.size(); ++i) {
    const size_t at = (address + i) & kAddressMask;
    out[i] = at < sfdp_.size() ? sfdp_[at] : 0xFF;
  }
}

void SpiNorPart::Modify(Platform &p, uint8_t opcode, const char *what, unsigned milliseconds) {
  if (!writeEnabled_) {
    Refuse(p, MisuseId::SpiNorCommand, Named(opcode), "SPI command " + Hex(opcode, 2) + " is " + what +
                                           ", which the part ignores without a write enable (06h) first; identification only reads the part");
    return;
  }
  Refuse(p, MisuseId::SpiNorCommand, Named(opcode), "SPI command " + Hex(opcode, 2) + " after a write enable: the part starts " + what +
                                         " and changes the board's flash; identification only reads the part");
  writeEnabled_ = false;  // the latch clears as the operation starts
  busyUntil_ = p.bus.tsc + p.bus.tscHz / 1000 * milliseconds;
  busyByCatalogue_ = Named(opcode);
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
