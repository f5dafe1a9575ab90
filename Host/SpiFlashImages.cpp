// SFDP images and catalogue entries in the byte layouts the hardware and the platform
// use: JESD216 for SFDP, the platform's catalogue layout for the PCD values.
#include <cstring>

#include "SpiFlashSpec.h"

namespace sim {
namespace {

void Put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
  if (v.size() < at + 4) v.resize(at + 4, 0xFF);
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

}  // namespace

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
  image[11] = lengthDwords.value_or(static_cast<uint8_t>(basicTable.size()));
  image[12] = static_cast<uint8_t>(tablePointer);
  image[13] = static_cast<uint8_t>(tablePointer >> 8);
  image[14] = static_cast<uint8_t>(tablePointer >> 16);
  image[15] = 0xFF;  // ID MSB
  for (size_t i = 0; i < basicTable.size(); ++i) Put32(image, tablePointer + 4 * i, basicTable[i]);
  return image;
}

std::vector<uint8_t> BuiltInSfdpImage() {
  // Dword 1: uniform 4 KB erase, 64-byte write granularity, non-volatile status
  // register, 4 KB erase opcode 0x20. Dword 2: 128 Mbit. Dwords 8-9: erase types
  // 4 KB/0x20, 32 KB/0x52, 64 KB/0xD8.
  return BuildSfdpImage({0xFFF120E5, 0x07FFFFFF, 0x6B08EB44, 0xBB423B08, 0xFFFFFFFE, 0xFF000000, 0xEB40FFFF,
                         0x520F200C, 0xFF00D810});
}

std::vector<uint8_t> MainEntryBytes(uint8_t interfaceType, uint32_t id, uint32_t auxiliary, uint16_t blockSize256,
                                    uint16_t blockCount) {
  std::vector<uint8_t> v(16, 0);
  v[0] = interfaceType;
  Put32(v, 4, id);
  Put32(v, 8, auxiliary);
  v[12] = static_cast<uint8_t>(blockSize256);
  v[13] = static_cast<uint8_t>(blockSize256 >> 8);
  v[14] = static_cast<uint8_t>(blockCount);
  v[15] = static_cast<uint8_t>(blockCount >> 8);
  return v;
}

std::vector<uint8_t> SpiInterfaceBytes(const SpiInterfaceFields &f) {
  std::vector<uint8_t> v(40, 0);
  for (size_t i = 0; i < f.commands.size() && i < 12; ++i) v[4 + i] = f.commands[i];
  v[16] = f.flagBits & 1;
  v[17] = (f.flagBits >> 1) & 1;
  v[18] = (f.flagBits >> 2) & 1;
  v[19] = f.pageWrite ? 1 : 0;
  v[20] = f.idLength;
  v[21] = f.flagBits9to7;
  v[22] = f.nvBlockProtect ? 1 : 0;
  for (size_t i = 0; i < f.parameters.size() && i < 4; ++i) v[24 + i] = f.parameters[i];
  Put32(v, 32, f.blockSize);
  Put32(v, 36, f.auxiliary);
  return v;
}

std::vector<uint8_t> ParallelInterfaceBytes(uint64_t idAddress, uint64_t commandA, uint64_t commandB) {
  std::vector<uint8_t> v(28, 0);
  for (int i = 0; i < 8; ++i) {
    v[4 + i] = static_cast<uint8_t>(idAddress >> (8 * i));
    v[12 + i] = static_cast<uint8_t>(commandA >> (8 * i));
    v[20 + i] = static_cast<uint8_t>(commandB >> (8 * i));
  }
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
