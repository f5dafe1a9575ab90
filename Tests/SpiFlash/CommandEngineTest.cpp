// The SPI command engine as the controller and the part on it see it.
#include "SpiFlashTestSupport.h"

using namespace spitest;

namespace {

struct EngineCase {
  const char *name;
  uint8_t txCount;
  uint8_t wanted;
  bool rxBuffer;
  EFI_STATUS status;
  uint8_t rxCountAfter;
  size_t rxOnBus;  // bytes the controller was told to receive; SIZE_MAX: no command
  size_t stored;
};

class CommandEngine : public ::testing::TestWithParam<EngineCase> {};

// SFDP reads (opcode 0x5A, address 0 and a dummy byte) so that the received bytes are known.
TEST_P(CommandEngine, CountsAndBuffers) {
  const EngineCase c = GetParam();
  Bench b(FlashScenario());
  const std::vector<uint8_t> sfdp = sim::BuiltInSfdpImage();
  std::vector<uint8_t> tx(80, 0), rx(256, 0xEE);
  uint8_t rxCount = c.wanted;
  EFI_STATUS status = 0;
  size_t before = 0;
  b.Run([&] {
    DRIVER_FN(b.image(), AcquireFlashAccess)();
    before = b.platform().trace.Events().size();
    status = DRIVER_FN(b.image(), SpiExecuteCommand)(0x5A, tx.data(), c.txCount, c.rxBuffer ? rx.data() : nullptr,
                                                     &rxCount);
    DRIVER_FN(b.image(), ReleaseFlashAccess)();
  });
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(rxCount, c.rxCountAfter);
  const auto &t = b.record().transactions;
  if (c.rxOnBus == SIZE_MAX) {
    EXPECT_TRUE(t.empty());
    EXPECT_TRUE(Accesses(b.platform(), SPI_BASE, 0x100, before).empty()) << "no register may be touched";
  } else {
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].tx.size(), c.txCount);
    EXPECT_EQ(t[0].rx.size(), c.rxOnBus);
  }
  for (size_t i = 0; i < c.stored; ++i) ASSERT_EQ(rx[i], sfdp[i]) << "byte " << i;
  EXPECT_EQ(rx[c.stored], 0xEE) << "nothing stored past the bytes received";
  EXPECT_TRUE(b.record().misuse.empty()) << b.record().misuse.front();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandEngine,
    ::testing::Values(EngineCase{"Tx69Refused", 69, 3, true, EFI_BAD_BUFFER_SIZE, 3, SIZE_MAX, 0},
                      EngineCase{"Tx68Accepted", 68, 5, true, EFI_SUCCESS, 5, 0, 0},
                      EngineCase{"Tx4Rx200CutTo64", 4, 200, true, EFI_SUCCESS, 64, 64, 64},
                      EngineCase{"NullRxBufferStillReceives", 4, 10, false, EFI_SUCCESS, 10, 10, 0},
                      EngineCase{"Tx4Rx16", 4, 16, true, EFI_SUCCESS, 16, 16, 16}),
    [](const auto &info) { return std::string(info.param.name); });

// A JEDEC ID read, register by register: counts, opcode, execute, the idle waits with
// their port-80 reads, the FIFO pointer reset and the skip loop that ends at once.
TEST(CommandEngineSequence, JedecIdReadTouchesExactlyTheRegistersInOrder) {
  Bench b(FlashScenario("[spi_flash]\njedec_id = \"EF 40 18\"\nbusy_polls = 2\n"));
  uint8_t id[3] = {};
  uint8_t count = 3;
  size_t before = 0;
  b.Run([&] {
    DRIVER_FN(b.image(), AcquireFlashAccess)();
    before = b.platform().trace.Events().size();
    (void)DRIVER_FN(b.image(), SpiExecuteCommand)(0x9F, nullptr, 0, id, &count);
  });
  const uint64_t ctl = SPI_CONTROL;
  const Access io{true, false, 0x80, 0, 1};
  auto r = [](uint64_t a, uint64_t v, unsigned w) { return Access{false, false, a, v, w}; };
  auto w = [](uint64_t a, uint64_t v, unsigned wd) { return Access{false, true, a, v, wd}; };
  const std::vector<Access> expected = {
      r(ctl, 0, 4), io,  // idle at once
      w(SPI_EXT_INDEX, 5, 1), w(SPI_EXT_DATA, 0, 1), r(SPI_EXT_DATA, 0, 1),
      w(SPI_EXT_INDEX, 6, 1), w(SPI_EXT_DATA, 3, 1), r(SPI_EXT_DATA, 3, 1),
      io, w(ctl, 0x9F, 1), io,
      r(ctl, 0x9F, 4), w(ctl, 0x1009F, 4),
      r(ctl, 0x8001009F, 4), io, r(ctl, 0x8001009F, 4), io, r(ctl, 0x9F, 4), io,
      r(ctl, 0x9F, 4), w(ctl, 0x10009F, 4), r(SPI_FIFO_POINTER, 0, 1),
      r(SPI_FIFO_READ_POINTER, 0, 1),
      r(SPI_FIFO_DATA, 0xEF, 1), r(SPI_FIFO_DATA, 0x40, 1), r(SPI_FIFO_DATA, 0x18, 1),
  };
  EXPECT_EQ(Accesses(b.platform(), SPI_BASE, 0x100, before), expected);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(id[0], 0xEF);
  EXPECT_EQ(id[2], 0x18);
}

TEST(CommandEngineAddress, MostSignificantByteFirstThenZero) {
  Bench b(FlashScenario());
  struct {
    uint32_t address;
    std::vector<uint8_t> bytes;
  } cases[] = {{0x123456, {0x12, 0x34, 0x56, 0x00}}, {0x000030, {0x00, 0x00, 0x30, 0x00}},
               {0x000130, {0x00, 0x01, 0x30, 0x00}}};
  for (const auto &c : cases) {
    const uint32_t v = DRIVER_FN(b.image(), SpiEncodeAddress)(c.address);
    std::vector<uint8_t> le(4);
    for (int i = 0; i < 4; ++i) le[i] = static_cast<uint8_t>(v >> (8 * i));
    EXPECT_EQ(le, c.bytes) << std::hex << c.address;
  }
}

// The controller model refuses what the hardware would: a test of the bench itself,
// so that the suites above can rely on a silent model meaning correct use.
TEST(SpiControllerModel, FlagsMisuse) {
  struct Case {
    const char *name;
    void (*poke)(sim::Bus &);
    const char *flagged;
  } cases[] = {
      {"no flash hold", [](sim::Bus &bus) { bus.MmioWrite(SPI_CONTROL, 4, 0x1009F); }, "SMIs are not blocked"},
      {"tx+rx over 68",
       [](sim::Bus &bus) {
         bus.MmioWrite(SPI_EXT_INDEX, 1, 5);
         bus.MmioWrite(SPI_EXT_DATA, 1, 40);
         bus.MmioWrite(SPI_EXT_INDEX, 1, 6);
         bus.MmioWrite(SPI_EXT_DATA, 1, 40);
         bus.MmioWrite(SPI_CONTROL, 4, 0x1009F);
       },
       "more than the 68-byte FIFO"},
      {"fifo overrun",
       [](sim::Bus &bus) {
         for (int i = 0; i < 69; ++i) bus.MmioWrite(SPI_FIFO_DATA, 1, 0);
       },
       "overrun"},
      {"started while busy",
       [](sim::Bus &bus) {
         bus.MmioWrite(SPI_CONTROL, 4, 0x1009F);
         bus.MmioWrite(SPI_CONTROL, 4, 0x1009F);
       },
       "busy"},
  };
  for (const Case &c : cases) {
    Bench b(FlashScenario());
    b.Run([&] { c.poke(b.platform().bus); });
    bool found = false;
    for (const auto &m : b.record().misuse) found |= m.find(c.flagged) != std::string::npos;
    EXPECT_TRUE(found) << c.name;
  }
}

}  // namespace
