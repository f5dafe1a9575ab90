// SFDP images and catalogue entries in the byte layouts the hardware and the platform
// use: JESD216 for SFDP, the platform's catalogue layout for the PCD values.
#include <cstring>

#include "Host/SpiFlash/Scenario.h"
#include "Library/SpiFlashLib.h"

namespace sim {
namespace {

// Stores x least significant byte first and grows v with 0xFF when the dword ends past it, so gaps
// in an SFDP image read like bytes no part drives. In the fixed-size entries below, an offset past
// the end would lengthen the entry instead of failing.
void Put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
  if (v.size() < at + 4) v.resize(at + 4, 0xFF);
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

}  // namespace

// lengthDwords overrides only the length the parameter header claims, not the dwords stored, so an
// image can describe a table longer or shorter than its data. The table is written after the
// header, so a tablePointer below 16 overwrites header bytes.
std::vector<uint8_t> BuildSfdpImage(const std::vector<uint32_t> &basicTable, uint32_t tablePointer,
                                    std::optional<uint8_t> lengthDwords) {
  std::vector<uint8_t> image(16, 0xFF);
  Put32(image, 0, 0x50444653);  // "SFDP"
  image[4] = 0x06;              // revision 1.6
  image[5] = 0x01;
  image[6] = 0x00;  // one parameter header
  image[7] = 0xFF;
  image[8] = 0x00;  // basic flash parameter table, ID LSB
  image[9] = 0x06;
  image[10] = 0x01;
  // Counted in dwords and kept to 8 bits: nine dwords give 9, which the part model turns into 4 *
  // 9 = 36 readable bytes, while 256 would wrap to 0.
  image[11] = lengthDwords.value_or(static_cast<uint8_t>(basicTable.size()));
  // The header holds 24 pointer bits, low byte first, but the table is placed at the full 32-bit
  // value; the two agree only up to 0xFFFFFF.
  image[12] = static_cast<uint8_t>(tablePointer);
  image[13] = static_cast<uint8_t>(tablePointer >> 8);
  image[14] = static_cast<uint8_t>(tablePointer >> 16);
  image[15] = 0xFF;  // ID MSB
  for (size_t i = 0; i < basicTable.size(); ++i) Put32(image, tablePointer + 4 * i, basicTable[i]);
  return image;
}

// Density is stored as the bit count less one: 0x07FFFFFF + 1 = 2^27 bits, or 16 MB. Erase types
// pair a size exponent with an opcode, low byte first: 0x520F200C gives 2^0x0C = 4 KB with 0x20,
// then 2^0x0F = 32 KB with 0x52.
std::vector<uint8_t> BuiltInSfdpImage() {
  // Dword 1: uniform 4 KB erase, 64-byte write granularity, non-volatile status
  // register, 4 KB erase opcode 0x20. Dword 2: 128 Mbit. Dwords 8-9: erase types
  // 4 KB/0x20, 32 KB/0x52, 64 KB/0xD8.
  return BuildSfdpImage({0xFFF120E5, 0x07FFFFFF, 0x6B08EB44, 0xBB423B08, 0xFFFFFFFE, 0xFF000000, 0xEB40FFFF,
                         0x520F200C, 0xFF00D810});
}

// Unlike Put32 this never grows v, so at + 1 must already lie inside it.
static void Put16(std::vector<uint8_t> &v, size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x);
  v[at + 1] = static_cast<uint8_t>(x >> 8);
}

static void Put64(std::vector<uint8_t> &v, size_t at, uint64_t x) {
  for (int i = 0; i < 8; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

std::vector<uint8_t> MainEntryBytes(uint8_t interfaceType, uint32_t id, uint32_t auxiliary, uint16_t blockSize256,
                                    uint16_t blockCount) {
  std::vector<uint8_t> v(FLASH_MAIN_ENTRY_SIZE, 0);
  v[FLASH_MAIN_INTERFACE_TYPE] = interfaceType;
  Put32(v, FLASH_MAIN_ID, id);
  Put32(v, FLASH_MAIN_AUXILIARY, auxiliary);
  Put16(v, FLASH_MAIN_BLOCK_SIZE256, blockSize256);
  Put16(v, FLASH_MAIN_BLOCK_COUNT, blockCount);
  return v;
}

// Commands past the twelfth and parameters past the fourth are dropped; shorter lists leave zeros.
std::vector<uint8_t> SpiInterfaceBytes(const SpiInterfaceFields &f) {
  std::vector<uint8_t> v(FLASH_SPI_INTERFACE_ENTRY_SIZE, 0);
  for (size_t i = 0; i < f.commands.size() && i < 12; ++i) v[FLASH_SPI_COMMANDS + i] = f.commands[i];
  uint8_t *flags = v.data() + FLASH_SPI_FLAG_BYTES;
  // The low three bits of flagBits spread to one byte each: 5 gives 1, 0, 1.
  flags[0] = f.flagBits & 1;
  flags[1] = (f.flagBits >> 1) & 1;
  flags[2] = (f.flagBits >> 2) & 1;
  flags[3] = f.pageWrite ? 1 : 0;
  flags[4] = f.idLength;
  flags[5] = f.flagBits9to7;
  flags[6] = f.nvBlockProtect ? 1 : 0;
  for (size_t i = 0; i < f.parameters.size() && i < 4; ++i) v[FLASH_SPI_PARAMETERS + i] = f.parameters[i];
  Put32(v, FLASH_SPI_BLOCK_SIZE, f.blockSize);
  Put32(v, FLASH_SPI_AUXILIARY, f.auxiliary);
  return v;
}

std::vector<uint8_t> ParallelInterfaceBytes(uint64_t idAddress, uint64_t commandA, uint64_t commandB) {
  std::vector<uint8_t> v(FLASH_PARALLEL_INTERFACE_ENTRY_SIZE, 0);
  Put64(v, FLASH_PARALLEL_ID_ADDRESS, idAddress);
  Put64(v, FLASH_PARALLEL_COMMAND_ADDRESS_A, commandA);
  Put64(v, FLASH_PARALLEL_COMMAND_ADDRESS_B, commandB);
  return v;
}

FlashCatalogueEntry GenericCatalogueEntry() {
  FlashCatalogueEntry e;
  e.token = kGenericFlashPartToken;
  e.main = MainEntryBytes(3, static_cast<uint32_t>(kGenericFlashPartToken), 0, 0, 0);
  SpiInterfaceFields f;
  f.blockSize = 0;  // learnt from SFDP
  e.interface = SpiInterfaceBytes(f);
  return e;
}

}  // namespace sim
