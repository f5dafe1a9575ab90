// An SPI NOR part: the bytes it clocks out for one command. JEDEC ID to its read-ID
// opcode, SFDP space to opcode 0x5A (three address bytes, most significant first, and
// one dummy byte); SFDP addresses are 24 bits on the wire and wrap as the part's
// address counter does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

class Platform;
struct SpiPartSpec;

class SpiNorPart {
 public:
  explicit SpiNorPart(const SpiPartSpec &spec);
  std::vector<uint8_t> Transfer(Platform &p, uint8_t opcode, const std::vector<uint8_t> &tx, size_t rx);

 private:
  struct Range {
    uint32_t start, length;
  };
  void DescribeSfdpSpace();
  bool InSfdpSpace(uint32_t address, size_t count) const;

  const SpiPartSpec &spec_;
  const std::vector<uint8_t> &sfdp_;
  std::vector<Range> space_;
};

}  // namespace sim
