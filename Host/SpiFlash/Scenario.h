// The SPI flash side of a scenario: the part on the FCH SPI controller, an optional
// parallel part, the PSP's hold on the flash, the FCH SMI control register, the
// processor signature and the flash part catalogue in PCDs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct SpiPartSpec {
  bool present = true;
  uint8_t readIdOpcode = 0x9F;
  std::vector<uint8_t> jedecId{0xEF, 0x40, 0x18};
  // The part's SFDP space. Absent: the built-in image; empty: the part has no SFDP and
  // answers SFDP reads with 0xFF.
  std::optional<std::vector<uint8_t>> sfdp;
  std::string sfdpSource = "built-in";  // file it came from
  unsigned busyPolls = 2;  // control register reads that show busy after a command starts
  // SPI_CONTROL as the platform leaves it: settings in the bits other than the opcode,
  // execute, FIFO pointer clear and busy.
  uint32_t controlSettings = 0x00CC0000;
};

struct ParallelPartSpec {
  uint64_t base = 0xFFF00000;
  uint64_t size = 0x100000;
  bool unlock = true;  // true: AA/55/90 unlock sequence, F0 exit; false: 90 enters, FF exits
  uint16_t id = 0xB5BF;
  uint64_t commandOffsetA = 0x5555;
  uint64_t commandOffsetB = 0x2AAA;
};

struct PspSpec {
  uint32_t smnValue = 0xFDE00000;  // what SMN_DATA answers for the PSP base register
  uint64_t holdPolls = 0;          // the PSP holds the flash until its flag was read this often
};

// One catalogue entry: its four PCD values under one token number.
struct FlashCatalogueEntry {
  uint64_t token = 0;
  std::vector<uint8_t> main;
  std::optional<std::vector<uint8_t>> interface;
  std::optional<std::vector<uint8_t>> info1, info2;
};

struct FlashCatalogueSpec {
  uint32_t selectedToken = 0;  // PcdSelectedFlashPartToken, defined first in the space
  std::vector<FlashCatalogueEntry> entries;
};

struct SpiFlashSpec {
  SpiPartSpec spi;
  std::optional<ParallelPartSpec> parallel;
  PspSpec psp;
  uint32_t smiControl = 0x00000100;
  uint32_t cpuSignature = 0x00860F01;  // family 17h model 60h (Renoir)
  std::optional<FlashCatalogueSpec> catalogue;
};

// A JESD216 SFDP image: header, one parameter header and the basic table given.
std::vector<uint8_t> BuildSfdpImage(const std::vector<uint32_t> &basicTable, uint32_t tablePointer = 0x30,
                                    std::optional<uint8_t> lengthDwords = std::nullopt);
// The built-in part's SFDP: 16 MiB, uniform 4 KB erase (0x20), 64 KB erase 0xD8.
std::vector<uint8_t> BuiltInSfdpImage();

// Catalogue entry encodings, as the platform's PCDs hold them.
struct SpiInterfaceFields {
  std::vector<uint8_t> commands{0x9F, 0x20};  // up to 12: read ID, 4 KB erase, ...
  uint8_t flagBits = 0;                       // bits 0..2 as the bytes at 16..18
  bool pageWrite = false;
  uint8_t idLength = 3;
  uint8_t flagBits9to7 = 0;
  bool nvBlockProtect = false;
  std::vector<uint8_t> parameters;
  uint32_t blockSize = 0x1000;
  uint32_t auxiliary = 0;
};
std::vector<uint8_t> MainEntryBytes(uint8_t interfaceType, uint32_t id, uint32_t auxiliary, uint16_t blockSize256,
                                    uint16_t blockCount);
std::vector<uint8_t> SpiInterfaceBytes(const SpiInterfaceFields &f);
std::vector<uint8_t> ParallelInterfaceBytes(uint64_t idAddress, uint64_t commandA, uint64_t commandB);
// The generic SPI entry (token 0x12345678), learnt through SFDP.
FlashCatalogueEntry GenericCatalogueEntry();

inline constexpr uint64_t kSelectedFlashPartToken = 0x20000001;
inline constexpr uint64_t kGenericFlashPartToken = 0x12345678;

}  // namespace sim
