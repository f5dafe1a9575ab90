// The SPI command engine as the controller and the part on it see it.
#include <algorithm>

#include "SpiFlashTestSupport.h"
#include "Host/SpiFlash/Scenario.h"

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

// SFDP reads (opcode 0x5A, address 0 and a dummy byte) so that the received bytes are
// known: a part whose 64-byte table follows its header, so that every read stays inside
// the SFDP space the header describes.
TEST_P(CommandEngine, CountsAndBuffers) {
  const EngineCase c = GetParam();
  std::vector<uint32_t> table(16);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint32_t>(0x03020100 + 0x04040404 * i);
  const std::vector<uint8_t> sfdp = sim::BuildSfdpImage(table, 0x10);
  sim::Scenario s = FlashScenario();
  s.Part<sim::SpiFlashSpec>().spi.sfdp = sfdp;
  Bench b(s);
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
// The settings the platform left in SPI_CONTROL stay in every value read and written.
TEST(CommandEngineSequence, JedecIdReadTouchesExactlyTheRegistersInOrder) {
  Bench b(FlashScenario("[spi_flash]\njedec_id = \"EF 40 18\"\nbusy_polls = 2\ncontrol_settings = 0x00CC0000\n"));
  uint8_t id[3] = {};
  uint8_t count = 3;
  size_t before = 0;
  b.Run([&] {
    DRIVER_FN(b.image(), AcquireFlashAccess)();
    before = b.platform().trace.Events().size();
    (void)DRIVER_FN(b.image(), SpiExecuteCommand)(0x9F, nullptr, 0, id, &count);
  });
  const uint64_t ctl = SPI_CONTROL;
  const uint64_t set = 0x00CC0000;
  const Access io{true, false, 0x80, 0, 1};
  auto r = [](uint64_t a, uint64_t v, unsigned w) { return Access{false, false, a, v, w}; };
  auto w = [](uint64_t a, uint64_t v, unsigned wd) { return Access{false, true, a, v, wd}; };
  const std::vector<Access> expected = {
      r(ctl, set, 4), io,  // idle at once
      w(SPI_EXT_INDEX, 5, 1), w(SPI_EXT_DATA, 0, 1), r(SPI_EXT_DATA, 0, 1),
      w(SPI_EXT_INDEX, 6, 1), w(SPI_EXT_DATA, 3, 1), r(SPI_EXT_DATA, 3, 1),
      io, w(ctl, 0x9F, 1), io,
      r(ctl, set | 0x9F, 4), w(ctl, set | 0x1009F, 4),
      r(ctl, set | 0x8001009F, 4), io, r(ctl, set | 0x8001009F, 4), io, r(ctl, set | 0x9F, 4), io,
      r(ctl, set | 0x9F, 4), w(ctl, set | 0x10009F, 4), r(SPI_FIFO_POINTER, 0, 1),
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

// The controller and the part refuse what the hardware would: a test of the bench
// itself, so that the suites above can rely on a silent model meaning correct use. Each
// case runs inside a proper flash hold unless it says otherwise; Command is one correct
// command (idle wait, FIFO, counts, opcode, execute, idle wait) that a case may spoil.
struct Poke {
  sim::Bus &bus;
  void WaitIdle() {
    while (bus.MmioRead(SPI_CONTROL, 4) & SPI_CONTROL_BUSY_MASK) {
    }
  }
  void Fill(const std::vector<uint8_t> &tx) {
    bus.MmioWrite(SPI_CONTROL, 4, bus.MmioRead(SPI_CONTROL, 4) | SPI_CONTROL_FIFO_POINTER_CLEAR);
    for (uint8_t byte : tx) bus.MmioWrite(SPI_FIFO_DATA, 1, byte);
  }
  void Counts(uint8_t tx, uint8_t rx) {
    bus.MmioWrite(SPI_EXT_INDEX, 1, 5);
    bus.MmioWrite(SPI_EXT_DATA, 1, tx);
    bus.MmioWrite(SPI_EXT_INDEX, 1, 6);
    bus.MmioWrite(SPI_EXT_DATA, 1, rx);
  }
  void Execute(uint8_t opcode) {
    bus.MmioWrite(SPI_CONTROL, 1, opcode);
    bus.MmioWrite(SPI_CONTROL, 4, bus.MmioRead(SPI_CONTROL, 4) | SPI_CONTROL_EXECUTE);
  }
  void Command(uint8_t opcode, const std::vector<uint8_t> &tx, uint8_t rx) {
    WaitIdle();
    Fill(tx);
    Counts(static_cast<uint8_t>(tx.size()), rx);
    Execute(opcode);
    WaitIdle();
  }
};

TEST(SpiControllerModel, FlagsMisuse) {
  const std::vector<uint8_t> header = {0, 0, 0, 0};
  struct Case {
    const char *name;
    bool held;
    void (*poke)(Poke &);
    const char *flagged;
    std::vector<std::vector<uint8_t>> sent;  // tx of each command that started
  } cases[] = {
      {"no flash hold", false, [](Poke &c) { c.Command(0x9F, {}, 3); }, "SMIs are not blocked", {{}}},
      {"tx+rx over 68", true, [](Poke &c) { c.Command(0x5A, std::vector<uint8_t>(40, 0), 40); }, "more than the 68-byte FIFO",
       {std::vector<uint8_t>(40, 0)}},
      {"fifo overrun", true, [](Poke &c) { c.Fill(std::vector<uint8_t>(69, 0)); }, "overrun", {}},
      {"a second execute while busy is refused", true,
       [](Poke &c) {
         c.WaitIdle();
         c.Counts(0, 3);
         c.Execute(0x9F);
         c.bus.MmioWrite(SPI_CONTROL, 4, 0x1009F | 0x00CC0000);
       },
       "while a command runs", {{}}},
      {"a plain write of execute clobbers the settings and the opcode", true,
       [](Poke &c) {
         c.WaitIdle();
         c.Counts(0, 3);
         c.bus.MmioWrite(SPI_CONTROL, 1, 0x9F);
         c.bus.MmioWrite(SPI_CONTROL, 4, SPI_CONTROL_EXECUTE);
       },
       "settings changed from 0x00CC0000 to 0x00000000", {{}}},
      {"counts written without reading the controller idle", true,
       [](Poke &c) {
         c.Counts(0, 3);
         c.Execute(0x9F);
       },
       "without first reading SPI_CONTROL idle", {{}}},
      {"FIFO filled after execute: the bytes of that moment are sent", true,
       [](Poke &c) {
         c.WaitIdle();
         c.Counts(4, 16);
         c.Execute(0x5A);
         c.WaitIdle();
         c.Fill({0, 0, 0x30, 0});
         c.Fill({});  // the drain's pointer reset
         while (c.bus.MmioRead(SPI_FIFO_READ_POINTER, 1) != 4) c.bus.MmioRead(SPI_FIFO_DATA, 1);
       },
       "filled again following execute", {{0, 0, 0, 0}}},
      {"FIFO read past the bytes the command moved", true,
       [](Poke &c) {
         c.Command(0x9F, {}, 3);
         c.Fill({});  // the drain's pointer reset
         for (int i = 0; i < 4; ++i) c.bus.MmioRead(SPI_FIFO_DATA, 1);
       },
       "SPI FIFO read at position 3, past the 3 bytes the last command moved", {{}}},
      {"SPI_CONTROL read across its dword", true, [](Poke &c) { c.bus.MmioRead(SPI_CONTROL + 2, 4); },
       "SPI_CONTROL read 4 bytes wide at 0x2", {}},
      {"read ID with a byte sent after the opcode", true, [](Poke &c) { c.Command(0x9F, {0}, 3); },
       "so those ID bytes are lost", {{0}}},
      {"SFDP read with a fifth byte after the opcode", true, [](Poke &c) { c.Command(0x5A, {0, 0, 0x10, 0, 0}, 8); },
       "so 1 byte of it is lost", {{0, 0, 0x10, 0, 0}}},
      {"an opcode the part does not have", true, [](Poke &c) { c.Command(0x3C, {}, 2); }, "SPI command 0x3C is none the part has",
       {{}}},
      {"an erase without write enable", true, [](Poke &c) { c.Command(0x20, {0, 0x10, 0}, 0); },
       "a 4 KB sector erase, which the part ignores without a write enable (06h) first", {{0, 0x10, 0}}},
      {"an erase after write enable, then a read while the part is busy", true,
       [](Poke &c) {
         c.Command(0x06, {}, 0);
         c.Command(0xD8, {0, 0, 0}, 0);
         c.Command(0x9F, {}, 3);
       },
       "SPI command 0x9F while the part is busy", {{}, {0, 0, 0}, {}}},
      {"an SFDP address sent least significant byte first", true,
       [](Poke &c) { c.Command(0x5A, {0x00, 0x30, 0x00, 0x00}, 16); }, "at 0x003000 lies outside the part's SFDP space",
       {{0x00, 0x30, 0x00, 0x00}}},
  };
  for (const Case &c : cases) {
    Bench b(FlashScenario("[spi_flash]\ncontrol_settings = 0x00CC0000\n"));
    b.Run([&] {
      if (c.held) DRIVER_FN(b.image(), AcquireFlashAccess)();
      Poke poke{b.platform().bus};
      c.poke(poke);
      if (c.held) {
        poke.WaitIdle();
        DRIVER_FN(b.image(), ReleaseFlashAccess)();
      }
    });
    const auto &misuse = b.record().misuse;
    EXPECT_TRUE(std::any_of(misuse.begin(), misuse.end(), [&](const std::string &m) { return m.find(c.flagged) != std::string::npos; }))
        << c.name << (misuse.empty() ? ": nothing flagged" : ": flagged " + misuse.front());
    std::vector<std::vector<uint8_t>> sent;
    for (const auto &t : b.record().transactions) sent.push_back(t.tx);
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

// The same commands made correctly are not flagged, and SFDP addresses go most
// significant byte first: 0x30 reads the basic table of the built-in part.
TEST(SpiControllerModel, CorrectCommandsPassAndDecodeTheAddressBigEndian) {
  Bench b(FlashScenario());
  b.Run([&] {
    DRIVER_FN(b.image(), AcquireFlashAccess)();
    Poke poke{b.platform().bus};
    poke.Command(0x9F, {}, 3);
    poke.Command(0x5A, {0x00, 0x00, 0x30, 0x00}, 8);
    poke.Command(0x05, {}, 2);  // status: idle, write enable latch clear
    poke.Command(0x06, {}, 0);
    poke.Command(0x05, {}, 1);  // the latch set
    poke.Command(0x04, {}, 0);
    DRIVER_FN(b.image(), ReleaseFlashAccess)();
  });
  EXPECT_TRUE(b.record().misuse.empty()) << b.record().misuse.front();
  ASSERT_EQ(b.record().transactions.size(), 6u);
  EXPECT_EQ(b.record().transactions[2].rx, (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(b.record().transactions[4].rx, (std::vector<uint8_t>{0x02}));
  const std::vector<uint8_t> sfdp = sim::BuiltInSfdpImage();
  EXPECT_EQ(b.record().transactions[1].rx, std::vector<uint8_t>(sfdp.begin() + 0x30, sfdp.begin() + 0x38));
}

}  // namespace
