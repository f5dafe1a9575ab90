// Identification of the active part: parallel ID words, JEDEC IDs and the generic
// part learnt from its SFDP tables, judged by what the part saw on the bus and what
// the record holds afterwards.
#include <algorithm>

#include "SpiFlashTestSupport.h"
#include "Host/SpiFlash/Scenario.h"
#include "Tests/DriverGlobals.h"

using namespace spitest;

namespace {

// Stages one candidate as the catalogue walk would and identifies it.
EFI_STATUS Identify(Bench &b, const std::vector<uint8_t> &main, const std::vector<uint8_t> &interface) {
  EFI_STATUS status = 0;
  b.Run([&] {
    FLASH_PART_STAGING &st = DRIVER_VAR(b.image(), mFlashPartStaging);
    // Copies without a length check, so the caller's bytes must fit the staging buffers. The entry
    // must not be empty either, since its first byte, the interface type, picks the buffer on the
    // next line.
    std::copy(main.begin(), main.end(), st.Data);
    std::copy(interface.begin(), interface.end(), main[0] == 3 ? st.SpiInterface : st.ParallelInterface);
    (void)DRIVER_FN(b.image(), BuildFlashPartRecord)(&st);
    // Identification works on the active part, so the pointer must be set after the record is
    // built and before the call below.
    DRIVER_VAR(b.image(), mActiveFlashPart) = &DRIVER_VAR(b.image(), mFlashPartRecord);
    status = DRIVER_FN(b.image(), IdentifyFlashPart)();
  });
  return status;
}

// Both helpers return references into the driver image of the bench, so they show the current
// state and must not outlive it.
const FLASH_PART_RECORD &Record(Bench &b) { return DRIVER_VAR(b.image(), mFlashPartRecord); }
const SPI_FLASH_INTERFACE &Spi(Bench &b) { return DRIVER_VAR(b.image(), mSpiFlashInterface); }

// Leaves the other interface fields at the defaults of SpiInterfaceFields. A block size of 0
// stands for a catalogue entry that gives none.
std::vector<uint8_t> SpiEntry(uint8_t idLengthByte, uint32_t blockSize = 0x1000) {
  sim::SpiInterfaceFields f;
  f.idLength = idLengthByte;
  f.blockSize = blockSize;
  return sim::SpiInterfaceBytes(f);
}

TEST(IdentifySpi, JedecIdLengthAndMatch) {
  struct {
    const char *name;
    // Only the low three bits count: 0x0B is 1011 in binary, and its low bits 011 give 3.
    uint8_t idLengthByte;  // bits 2:0 become Flags bits 6:4
    // The first byte read is the lowest: EF 40 18 becomes 0x001840EF, and with two bytes 0x40EF.
    // Bytes not read count as zero in a full 32-bit comparison, so 0x011840EF does not match.
    uint32_t id;
    EFI_STATUS status;
    size_t bytesRead;
  } cases[] = {
      {"three bytes match", 3, 0x001840EF, EFI_SUCCESS, 3},
      {"three bytes differ in the top byte", 3, 0x011840EF, EFI_UNSUPPORTED, 3},
      {"two bytes", 2, 0x000040EF, EFI_SUCCESS, 2},
      {"length 4 reads nothing, id 0 matches", 4, 0, EFI_SUCCESS, 0},
      {"length 4 reads nothing, a real id differs", 4, 0x001840EF, EFI_UNSUPPORTED, 0},
      {"byte 0x0B gives three", 0x0B, 0x001840EF, EFI_SUCCESS, 3},
  };
  for (const auto &c : cases) {
    Bench b(FlashScenario("[spi_flash]\njedec_id = \"EF 40 18\"\n"));
    EXPECT_EQ(Identify(b, sim::MainEntryBytes(3, c.id, 0, 0x10, 0x1000), SpiEntry(c.idLengthByte)), c.status)
        << c.name;
    // The command is sent even when the length is 4. Then the opcode goes out, no byte comes back
    // and the ID compared is 0.
    ASSERT_EQ(b.record().transactions.size(), 1u) << c.name;
    EXPECT_EQ(b.record().transactions[0].opcode, 0x9F);
    EXPECT_EQ(b.record().transactions[0].rx.size(), c.bytesRead) << c.name;
    EXPECT_TRUE(b.record().misuse.empty()) << c.name << ": " << b.record().misuse.front();
    EXPECT_EQ(b.record().smiHolds.size(), 1u) << "one hold per identification";
  }
}

TEST(IdentifyParallel, IdWordComparedOnBits15To0) {
  struct {
    const char *name;
    // Selects the driver's method, while the method string sets up the simulated part. The two
    // agree here except for type 2, which has no method at all.
    uint8_t type;
    const char *method;
    // 0xABCDB5BF passes because only 0xB5BF is compared with the word the part returns.
    uint32_t id;
    EFI_STATUS status;
  } cases[] = {
      {"unlock, match", 0, "unlock", 0x0000B5BF, EFI_SUCCESS},
      {"unlock, high bits differ", 0, "unlock", 0xABCDB5BF, EFI_SUCCESS},
      {"unlock, other part", 0, "unlock", 0x0000B6BF, EFI_UNSUPPORTED},
      {"direct, match", 1, "direct", 0x1234B5BF, EFI_SUCCESS},
      {"type 2 has no method", 2, "unlock", 0x0000B5BF, EFI_UNSUPPORTED},
  };
  for (const auto &c : cases) {
    Bench b(FlashScenario(std::string("[parallel_flash]\nbase = 0xFFF00000\nid = 0xB5BF\nmethod = \"") + c.method +
                          "\"\n"));
    // The arguments are the ID word's address and the two command addresses, all inside the part's
    // window at 0xFFF00000.
    const auto iface = sim::ParallelInterfaceBytes(0xFFF00000, 0xFFF05555, 0xFFF02AAA);
    EXPECT_EQ(Identify(b, sim::MainEntryBytes(c.type, c.id, 0, 0x10, 0x100), iface), c.status) << c.name;
    EXPECT_TRUE(b.record().misuse.empty()) << c.name << ": " << b.record().misuse.front();
    // Covers the last 1 MiB below 4 GiB, where all three addresses lie.
    const auto touched = Accesses(b.platform(), 0xFFF00000, 0x100000);
    if (c.type == 2) {
      EXPECT_TRUE(touched.empty()) << c.name;
    } else {
      // Must stop the test when nothing was touched, as back() on an empty list is undefined.
      ASSERT_FALSE(touched.empty());
      // The part is left in read mode: the last access is the exit command.
      EXPECT_TRUE(touched.back().write);
      // The exit command is expected after a mismatch as well, so a part that was not recognised
      // is also left readable.
      EXPECT_EQ(touched.back().value, c.type == 0 ? 0xF0u : 0xFFu) << c.name;
    }
  }
}

// A part probed with the other method's bytes takes them as the real part does: the
// unlock part ignores 90/FF outside its unlock sequence, the direct part ignores AA, 55
// and F0 and answers 90 with its ID. Only bytes that start a program or an erase harm.
TEST(IdentifyParallel, TheOtherMethodsProbeIsHarmless) {
  struct {
    const char *name;
    const char *method;  // the part fitted
    uint8_t type;        // the method tried
    // The unlock part never enters ID mode, so the word read is not 0xB5BF. The direct part
    // ignores AA and 55, answers the 90 with its ID and therefore matches, although the entry
    // names the other method.
    EFI_STATUS status;
  } cases[] = {
      {"direct method on an unlock part", "unlock", 1, EFI_UNSUPPORTED},
      {"unlock method on a direct part: its 90 is answered", "direct", 0, EFI_SUCCESS},
  };
  for (const auto &c : cases) {
    Bench b(FlashScenario(std::string("[parallel_flash]\nid = 0xB5BF\nmethod = \"") + c.method + "\"\n"));
    const auto iface = sim::ParallelInterfaceBytes(0xFFF00000, 0xFFF05555, 0xFFF02AAA);
    EXPECT_EQ(Identify(b, sim::MainEntryBytes(c.type, 0xB5BF, 0, 0x10, 0x100), iface), c.status) << c.name;
    EXPECT_TRUE(b.record().misuse.empty()) << c.name << ": " << b.record().misuse.front();
  }
}

TEST(ParallelFlashModel, FlagsBytesThatWouldProgramOrErase) {
  struct {
    const char *method;
    // Order matters for the unlock part: AA and 55 at their two addresses make the third byte a
    // command. The direct part takes a single byte as a command.
    std::vector<std::pair<uint64_t, uint8_t>> writes;
    const char *flagged;
  } cases[] = {
      {"unlock", {{0xFFF05555, 0xAA}, {0xFFF02AAA, 0x55}, {0xFFF05555, 0xA0}}, "starts a program"},
      {"unlock", {{0xFFF05555, 0xAA}, {0xFFF02AAA, 0x55}, {0xFFF05555, 0x80}}, "starts an erase"},
      {"direct", {{0xFFF00000, 0x40}}, "sets up a program, erase or lock"},
      {"direct", {{0xFFF00000, 0x20}}, "sets up a program, erase or lock"},
  };
  for (const auto &c : cases) {
    Bench b(FlashScenario(std::string("[parallel_flash]\nmethod = \"") + c.method + "\"\n"));
    b.Run([&] {
      // The writes are made inside a proper hold, so the one message expected below can only come
      // from the bytes themselves.
      DRIVER_FN(b.image(), AcquireFlashAccess)();
      for (const auto &[address, byte] : c.writes) b.platform().bus.MmioWrite(address, 1, byte);
      DRIVER_FN(b.image(), ReleaseFlashAccess)();
    });
    const auto &misuse = b.record().misuse;
    ASSERT_EQ(misuse.size(), 1u) << c.flagged;
    EXPECT_NE(misuse[0].find(c.flagged), std::string::npos) << misuse[0];
  }
}

// The generic part of the worked example: the built-in 16 MiB image.
TEST(IdentifyGeneric, WorkedExample) {
  Bench b(FlashScenario());
  // The catalogue gives no block size or count, so the geometry checked below has to come from the
  // SFDP tables.
  EXPECT_EQ(Identify(b, sim::MainEntryBytes(3, GENERIC_FLASH_PART_ID, 0, 0, 0), SpiEntry(3, 0)), EFI_SUCCESS);
  const auto &t = b.record().transactions;
  ASSERT_EQ(t.size(), 2u);
  // Three address bytes, high byte first, and one dummy byte. The 16 bytes read are the SFDP
  // header and the first parameter header, 8 bytes each.
  EXPECT_EQ(t[0].tx, Bytes({0, 0, 0, 0}));
  EXPECT_EQ(t[0].rx.size(), 16u);
  EXPECT_EQ(t[1].opcode, 0x5A);
  // The table pointer 0x000030 followed by the dummy byte. The 36 bytes read are 9 dwords.
  EXPECT_EQ(t[1].tx, Bytes({0x00, 0x00, 0x30, 0x00}));
  EXPECT_EQ(t[1].rx.size(), 36u);
  EXPECT_EQ(Spi(b).BlockSize, 0x1000u);
  EXPECT_EQ(Spi(b).Flags & (SPI_FLAG_PAGE_WRITE | SPI_FLAG_NV_BLOCK_PROTECT), SPI_FLAG_PAGE_WRITE | SPI_FLAG_NV_BLOCK_PROTECT);
  EXPECT_EQ(Spi(b).Commands[1], 0x20);
  EXPECT_EQ(Spi(b).Size, 0x1000000u);
  EXPECT_EQ(DRIVER_VAR(b.image(), mSfdpErase64KOpcode), 0xD8);
  // The size is kept as a power of two: 2^0x10 is 64 KiB.
  EXPECT_EQ(DRIVER_VAR(b.image(), mSfdpErase64KSizeShift), 0x10);
  EXPECT_EQ(DRIVER_VAR(b.image(), mSfdpValid), 1);
  EXPECT_EQ(Record(b).SizeCode, 8);
  EXPECT_EQ(Record(b).BlockSize256, 0x10);
  // 0x1000000 bytes in blocks of 0x1000 make 0x1000 blocks. The block size itself is stored in
  // units of 256 bytes, hence 0x10.
  EXPECT_EQ(Record(b).BlockCount, 0x1000);
  EXPECT_TRUE(b.record().misuse.empty()) << b.record().misuse.front();
}

// Tables placed and sized in unusual ways. The basic table at 0x130 has a decoy at
// 0x30 that a reader of only the pointer's low byte would take.
TEST(IdentifyGeneric, HeaderLengthAndPointer) {
  const std::vector<uint32_t> table = {0xFFF120E5, 0x07FFFFFF, 0, 0, 0, 0, 0, 0x520F200C, 0xFF00D810};
  struct {
    const char *name;
    std::vector<uint8_t> image;
    std::vector<uint8_t> tableCommand;  // tx of the second read; empty: none
    size_t tableBytes;
  } cases[] = {
      {"length 0", sim::BuildSfdpImage(table, 0x30, 0), {}, 0},
      {"length 23 reads 16 dwords in one command", sim::BuildSfdpImage(table, 0x30, 23), {0, 0, 0x30, 0}, 64},
      {"pointer 0x000130", [&] {
         auto img = sim::BuildSfdpImage(table, 0x130);
         const auto decoy = sim::BuildSfdpImage({0xFFF1FFE6, 0x00FFFFFF}, 0x30);
         std::copy(decoy.begin() + 0x30, decoy.begin() + 0x38, img.begin() + 0x30);
         return img;
       }(), {0, 1, 0x30, 0}, 36},
  };
  for (const auto &c : cases) {
    sim::Scenario s = FlashScenario();
    s.Part<sim::SpiFlashSpec>().spi.sfdp = c.image;
    Bench b(s);
    EXPECT_EQ(Identify(b, sim::MainEntryBytes(3, GENERIC_FLASH_PART_ID, 0, 0, 0), SpiEntry(3, 0x2000)), EFI_SUCCESS)
        << c.name;
    const auto &t = b.record().transactions;
    ASSERT_EQ(t.size(), c.tableCommand.empty() ? 1u : 2u) << c.name;
    if (c.tableCommand.empty()) {
      // All table bytes read as zero.
      EXPECT_EQ(Spi(b).BlockSize, 0x2000u) << "keeps the catalogue value";
      EXPECT_EQ(Spi(b).Flags & SPI_FLAG_PAGE_WRITE, 0u);
      EXPECT_EQ(Spi(b).Flags & SPI_FLAG_NV_BLOCK_PROTECT, SPI_FLAG_NV_BLOCK_PROTECT);
      EXPECT_EQ(Spi(b).Commands[1], 0);
      EXPECT_EQ(Spi(b).Size, 0u);
      EXPECT_EQ(Record(b).SizeCode, 0xFF);
      EXPECT_EQ(DRIVER_VAR(b.image(), mSfdpErase64KOpcode), 0);
    } else {
      EXPECT_EQ(t[1].tx, c.tableCommand) << c.name;
      EXPECT_EQ(t[1].rx.size(), c.tableBytes) << c.name;
      EXPECT_EQ(Spi(b).Size, 0x1000000u) << c.name;
      EXPECT_EQ(Spi(b).Commands[1], 0x20) << c.name;
      EXPECT_EQ(DRIVER_VAR(b.image(), mSfdpErase64KOpcode), 0xD8) << c.name;
    }
  }
}

TEST(IdentifyGeneric, DensitiesAndBlockCount) {
  struct {
    uint32_t density;
    uint8_t firstByte;  // 0xE5 uniform 4 KB erase; 0xE4 not
    uint32_t size;
    uint8_t sizeCode;
    uint16_t blockCount;
  } cases[] = {
      {0x07FFFFFF, 0xE5, 0x1000000, 8, 0x1000},
      {0x003FFFFF, 0xE5, 0x80000, 3, 0x80},
      {0x80000021, 0xE5, 0x40000000, 0xFF, 0},  // 2^33 bits; the count does not fit 16 bits
      {0x80000022, 0xE5, 0x80000000, 0xFF, 0},  // 2^34 bits, the largest that fits
      {0x80000023, 0xE5, 0, 0xFF, 0},           // 2^35 bits does not fit: no size
      {0x8000007F, 0xE5, 0, 0xFF, 0},
      {0x07FFFFFF, 0xE4, 0x1000000, 8, 0},      // no uniform 4 KB erase, no catalogue block size
  };
  for (const auto &c : cases) {
    sim::Scenario s = FlashScenario();
    s.Part<sim::SpiFlashSpec>().spi.sfdp = sim::BuildSfdpImage({0xFFF12000u | c.firstByte, c.density});
    Bench b(s);
    EXPECT_EQ(Identify(b, sim::MainEntryBytes(3, GENERIC_FLASH_PART_ID, 0, 0, 0), SpiEntry(3, 0)), EFI_SUCCESS)
        << std::hex << c.density;
    EXPECT_EQ(Spi(b).Size, c.size) << std::hex << c.density;
    EXPECT_EQ(Record(b).SizeCode, c.sizeCode) << std::hex << c.density;
    EXPECT_EQ(Record(b).BlockCount, c.blockCount) << std::hex << c.density;
  }
}

TEST(IdentifyGeneric, FirstEraseTypeOf64KWins) {
  sim::Scenario s = FlashScenario();
  // Types 1 and 3 both 2^16: opcodes 0xD8 and 0xDC.
  s.Part<sim::SpiFlashSpec>().spi.sfdp = sim::BuildSfdpImage({0xFFF120E5, 0x07FFFFFF, 0, 0, 0, 0, 0, 0x520FD810, 0xFF00DC10});
  Bench b(s);
  EXPECT_EQ(Identify(b, sim::MainEntryBytes(3, GENERIC_FLASH_PART_ID, 0, 0, 0), SpiEntry(3, 0)), EFI_SUCCESS);
  EXPECT_EQ(DRIVER_VAR(b.image(), mSfdpErase64KOpcode), 0xD8);
}

TEST(IdentifyGeneric, NoSignatureLeavesTheRecordAlone) {
  sim::Scenario s = FlashScenario("[spi_flash]\nsfdp = \"none\"\n");
  Bench b(s);
  // The block size and count are nonzero so that any overwriting would show in the checks below.
  EXPECT_EQ(Identify(b, sim::MainEntryBytes(3, GENERIC_FLASH_PART_ID, 0, 0x10, 0x20), SpiEntry(3, 0x3000)),
            EFI_UNSUPPORTED);
  // Only the header is read; without a signature the table pointer is not followed.
  EXPECT_EQ(b.record().transactions.size(), 1u);
  EXPECT_EQ(Spi(b).BlockSize, 0x3000u);
  EXPECT_EQ(Record(b).BlockCount, 0x20);
  EXPECT_EQ(DRIVER_VAR(b.image(), mSfdpValid), 0);
  EXPECT_EQ(b.record().smiHolds.size(), 1u);
  // The end value is filled in only once the hold is over, so its presence shows that the failing
  // path released the flash.
  EXPECT_TRUE(b.record().smiHolds[0].after.has_value()) << "released on failure too";
}

TEST(FlashSizeCode, TableAndEverythingElse) {
  Bench b(FlashScenario());
  // Codes go up by one per doubling: 0x20000 is 1, and 0x400000, five doublings on, is 6. Sizes
  // must match exactly: 0x300000 is not rounded, and 0x10000 and 0x8000000 lie just outside the
  // range.
  const std::pair<uint32_t, uint8_t> cases[] = {{0x20000, 1},   {0x400000, 6}, {0x4000000, 10}, {0x300000, 0xFF},
                                                {0x8000000, 0xFF}, {0, 0xFF},    {0x10000, 0xFF}};
  for (const auto &[size, code] : cases) EXPECT_EQ(DRIVER_FN(b.image(), FlashSizeToCode)(size), code) << std::hex << size;
}

}  // namespace
