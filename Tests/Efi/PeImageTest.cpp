// The shipped image as a firmware loader reads its headers.
#include <fstream>
#include <iterator>

#include "SimTest.h"

using namespace simtest;

namespace {

// Reads little-endian, low byte first. at() throws when an offset lies past the end, so a
// truncated image or a wild header offset fails the test instead of reading stray memory.
uint16_t U16(const std::vector<uint8_t> &b, size_t o) { return static_cast<uint16_t>(b.at(o) | b.at(o + 1) << 8); }
// The high half is widened to unsigned before the shift; as a promoted int, a value of 0x8000 or
// more would shift into the sign bit.
uint32_t U32(const std::vector<uint8_t> &b, size_t o) { return U16(b, o) | static_cast<uint32_t>(U16(b, o + 2)) << 16; }

}  // namespace

TEST(EfiImage, IsAnX64BootServiceDriverWithRelocationsAndNoImports) {
  std::ifstream in(SourcePath("build/efi/DisplayConfigDxe.efi"), std::ios::binary);
  ASSERT_TRUE(in) << "build the image first: make efi";
  const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(image.size(), 0x200u);
  EXPECT_EQ(U16(image, 0), 0x5A4D);  // "MZ"
  const size_t pe = U32(image, 0x3C);
  EXPECT_EQ(U32(image, pe), 0x00004550u);  // "PE\0\0"
  EXPECT_EQ(U16(image, pe + 4), 0x8664);   // x86-64
  const size_t optional = pe + 24;
  EXPECT_EQ(U16(image, optional), 0x20B);       // PE32+
  EXPECT_EQ(U16(image, optional + 68), 11);     // EFI boot service driver
  const uint32_t entry = U32(image, optional + 16);
  EXPECT_NE(entry, 0u);
  const uint32_t directories = U32(image, optional + 108);
  ASSERT_GE(directories, 6u);
  const size_t dataDirectory = optional + 112;
  // A directory past NumberOfRvaAndSizes is absent, as a loader reads it.
  auto directorySize = [&](uint32_t i) { return i < directories ? U32(image, dataDirectory + i * 8 + 4) : 0u; };
  EXPECT_EQ(directorySize(1), 0u) << "import directory";
  EXPECT_EQ(directorySize(12), 0u) << "import address table";
  EXPECT_GT(directorySize(5), 0u) << "base relocations";
  // Nothing the flash pays for and no loader reads: no DOS program after the DOS header,
  // no directory past the base relocations.
  EXPECT_EQ(pe, 0x40u);
  EXPECT_EQ(directories, 6u);
  EXPECT_EQ(U16(image, pe + 20), 112u + 6 * 8) << "SizeOfOptionalHeader";

  // The entry point lies in an executable section.
  const uint16_t sections = U16(image, pe + 6);
  const size_t table = optional + U16(image, pe + 20);
  bool inCode = false;
  for (uint16_t i = 0; i < sections; ++i) {
    const size_t s = table + 40u * i;
    const uint32_t va = U32(image, s + 12), size = U32(image, s + 8), flags = U32(image, s + 36);
    if (entry >= va && entry < va + size && (flags & 0x20000000)) inCode = true;
  }
  EXPECT_TRUE(inCode);
}
