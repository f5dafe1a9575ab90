// An SPI NOR part: the bytes it clocks out for one command, as the common SPI NOR command
// set and JESD216 define them. JEDEC ID to its read-ID opcode, clocked out from the first
// byte after the opcode; SFDP space to opcode 0x5A after three address bytes, most
// significant first, and one dummy byte (8 clocks); SFDP addresses are 24 bits on the
// wire and wrap as the part's address counter does. Status register (05h) bit 0 is busy
// (write in progress), bit 1 the write enable latch that 06h sets and 04h clears; a
// program, erase or status write is taken only with the latch set, and for its typical
// time (on the processor's time-stamp counter) the part takes nothing but a status read. An opcode the part does not know is
// ignored and the line floats high.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Host/Platform/Misuse.h"

namespace sim {

class Platform;
struct SpiPartSpec;

class SpiNorPart {
 public:
  // readIdOpcodes: the read-ID opcodes the platform's catalogue names; sending one is
  // what the catalogue tells the driver to do, so a part that lacks it is not the
  // driver's mistake.
  SpiNorPart(const SpiPartSpec &spec, std::set<uint8_t> readIdOpcodes = {});
  std::vector<uint8_t> Transfer(Platform &p, uint8_t opcode, const std::vector<uint8_t> &tx, size_t rx);

 private:
  struct Range {
    uint32_t start, length;
  };
  void DescribeSfdpSpace();
  bool InSfdpSpace(uint32_t address, size_t count) const;
  void ReadSfdp(Platform &p, const std::vector<uint8_t> &tx, std::vector<uint8_t> &out);
  // A program, erase or status write: taken only with the write enable latch set.
  void Modify(Platform &p, uint8_t opcode, const char *what, unsigned milliseconds);
  bool Named(uint8_t opcode) const { return catalogueReadIds_.count(opcode) != 0; }
  void Refuse(Platform &p, MisuseId id, bool catalogueSaysSo, const std::string &text);

  const SpiPartSpec &spec_;
  const std::vector<uint8_t> &sfdp_;
  std::vector<Range> space_;
  std::set<uint8_t> catalogueReadIds_;
  bool writeEnabled_ = false;
  uint64_t busyUntil_ = 0;  // the time-stamp counter at which a program or erase is done
  bool busyByCatalogue_ = false;
};

}  // namespace sim
