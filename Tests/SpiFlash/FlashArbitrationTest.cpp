// Holding the flash against the PSP: where the semaphore is found, Peterson's host
// side as the PSP sees it, and the SMI control register around the hold.
#include <algorithm>

#include "SpiFlashTestSupport.h"
#include "Host/SpiFlash/Scenario.h"
#include "Tests/DriverGlobals.h"

using namespace spitest;

namespace {

// Accesses to this address and the word 4 above it are the PSP base lookup, so the touched-address
// list further down leaves both out.
constexpr uint64_t kSmnIndex = 0xF80000B8;

// Takes the first write to the index register and skips reads. With no write it returns 0, which
// matches none of the expected SMN addresses, so a lookup that never selects a register fails the
// comparison.
uint64_t SmnIndexWritten(const sim::Platform &p) {
  for (const Access &a : Accesses(p, kSmnIndex, 4)) {
    if (a.write) return a.value;
  }
  return 0;
}

TEST(PspBase, BlockFollowsTheProcessorSignature) {
  struct {
    uint32_t signature;
    uint64_t smnAddress;
  } cases[] = {
      {0x00A20F12, 0x13E102E0},  // family 19h, models 20h-2Fh
      {0x00870F10, 0x13E102E0},  // family 17h, models 70h-7Fh
      {0x00830F10, 0x13E102E0},  // family 17h, models 30h-3Fh
      {0x00810F10, 0x13B102E0},  // family 17h, models 10h-1Fh
      {0x00860F01, 0x13B102E0},  // family 17h, models 60h-6Fh
  };
  for (const auto &c : cases) {
    sim::Scenario s = FlashScenario();
    s.Part<sim::SpiFlashSpec>().cpuSignature = c.signature;
    Bench b(s);
    UINT32 base = 0;
    BOOLEAN found = FALSE;
    b.Run([&] { found = DRIVER_FN(b.image(), FindPspMmioBase)(&base); });
    EXPECT_EQ(SmnIndexWritten(b.platform()), c.smnAddress) << std::hex << c.signature;
    EXPECT_TRUE(found);
    EXPECT_EQ(base, 0xFDE00000u);
    EXPECT_TRUE(b.record().misuse.empty()) << std::hex << c.signature << ": " << b.record().misuse.front();
  }
}

// Acquire and release with the SMN answer given: where the semaphore words are.
TEST(PspBase, SemaphoreWordsAtTheMaskedBaseOrNotTouched) {
  struct {
    uint32_t smnValue;
    bool found;
    uint32_t base;
  } cases[] = {{0x000FFFFF, false, 0}, {0xFDE00123, true, 0xFDE00000}, {0xC0000000, true, 0xC0000000}};
  for (const auto &c : cases) {
    sim::Scenario s = FlashScenario();
    s.Part<sim::SpiFlashSpec>().psp.smnValue = c.smnValue;
    Bench b(s);
    UINT32 base = 0x1234;
    BOOLEAN found = TRUE;
    b.Run([&] {
      found = DRIVER_FN(b.image(), FindPspMmioBase)(&base);
      DRIVER_FN(b.image(), AcquireFlashAccess)();
      DRIVER_FN(b.image(), ReleaseFlashAccess)();
    });
    EXPECT_EQ(found != FALSE, c.found);
    EXPECT_EQ(base, c.base);
    EXPECT_TRUE(b.platform().bus.Strays().empty()) << b.platform().bus.Strays().front();
    std::vector<uint64_t> touched;
    for (const Access &a : Accesses(b.platform(), 0, 0x100000000ULL)) {
      if (!a.io && a.address != kSmnIndex && a.address != kSmnIndex + 4 && a.address != FCH_SMI_CONTROL) {
        touched.push_back(a.address);
      }
    }
    if (c.found) {
      const std::vector<uint64_t> expected = {c.base + 0x1055CULL, c.base + 0x10564ULL, c.base + 0x10560ULL,
                                              c.base + 0x1055CULL};
      EXPECT_EQ(touched, expected) << "flag, turn, one poll of the PSP flag, then the release";
    } else {
      EXPECT_TRUE(touched.empty());
    }
    ASSERT_EQ(b.record().smiHolds.size(), 1u) << "SMIs are blocked with or without a PSP";
  }
}

// The PSP holds the flash for a while: the host raises its flag, gives the turn and
// polls, with the turn read only while the PSP flag reads 1.
TEST(PspSemaphore, HostWaitsWhileThePspHoldsThenTakesTheFlash) {
  // With hold_polls at 5 the first four polls read the PSP flag as 1 and the fifth reads it clear,
  // which ends the wait.
  sim::Scenario s = FlashScenario("[psp]\nhold_polls = 5\n[fch]\nsmi_control = 0x100\n");
  Bench b(s);
  uint64_t turnBefore = 1;
  b.Run([&] {
    // This has to be read before the acquire, which overwrites the turn. The read itself is the
    // first entry of the expected sequence below.
    turnBefore = b.platform().bus.MmioRead(0xFDE10564, 4);
    DRIVER_FN(b.image(), AcquireFlashAccess)();
    uint8_t id[3];
    uint8_t n = 3;
    (void)DRIVER_FN(b.image(), SpiExecuteCommand)(0x9F, nullptr, 0, id, &n);
    DRIVER_FN(b.image(), ReleaseFlashAccess)();
  });
  EXPECT_EQ(turnBefore, 0u) << "asking first, the PSP gave the turn to the host";
  EXPECT_EQ(b.record().pspFlagPolls, 5u);
  std::vector<std::pair<uint64_t, bool>> seq;
  // Twelve bytes cover the three semaphore words. Only the low address byte is kept: 0x5C is the
  // host flag, 0x60 the PSP flag and 0x64 the turn.
  for (const Access &a : Accesses(b.platform(), 0xFDE1055C, 12)) {
    if (!a.io) seq.push_back({a.address & 0xFF, a.write});
  }
  std::vector<std::pair<uint64_t, bool>> expected = {{0x64, false}, {0x5C, true}, {0x64, true}};
  // Four polls that read 1 are each followed by a read of the turn. The fifth poll reads 0 and
  // goes straight on, so the whole sequence is 3 + 8 + 2 = 13 accesses.
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), {{0x60, false}, {0x64, false}});
  expected.insert(expected.end(), {{0x60, false}, {0x5C, true}});
  EXPECT_EQ(seq, expected);
  EXPECT_TRUE(b.record().misuse.empty()) << b.record().misuse.front();
  ASSERT_EQ(b.record().transactions.size(), 1u);
}

TEST(SmiControl, BlockedWhileHeldRestoredAfter) {
  for (uint32_t start : {0x00000100u, 0x0000FFFFu, 0x80000100u}) {  // the last: SMIs already blocked
    sim::Scenario s = FlashScenario();
    s.Part<sim::SpiFlashSpec>().smiControl = start;
    Bench b(s);
    b.Run([&] {
      DRIVER_FN(b.image(), AcquireFlashAccess)();
      DRIVER_FN(b.image(), ReleaseFlashAccess)();
    });
    ASSERT_EQ(b.record().smiHolds.size(), 1u);
    const sim::SmiHold &h = b.record().smiHolds[0];
    EXPECT_EQ(h.before, start);
    EXPECT_EQ(h.during, start | 0x80000000u);
    EXPECT_EQ(h.after, start);
    // The semaphore is given back only after SMIs are allowed again.
    const auto all = Accesses(b.platform(), 0, 0x100000000ULL);
    size_t smiRestore = 0, hostRelease = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].write && all[i].address == FCH_SMI_CONTROL) smiRestore = i;
      if (all[i].write && all[i].address == 0xFDE1055C && all[i].value == 0) hostRelease = i;
    }
    EXPECT_LT(smiRestore, hostRelease);
  }
}

}  // namespace

// The other side of the semaphore and the FCH notice a host that does not follow the
// protocol. Each case is the driver's acquire and release spoilt in one way.
TEST(FlashHoldModel, FlagsAHostThatBreaksTheProtocol) {
  constexpr uint64_t kHostFlag = 0xFDE1055C, kTurn = 0xFDE10564;
  struct Case {
    const char *name;
    const char *toml;
    void (*body)(sim::DriverImage &, sim::Bus &);
    const char *flagged;
  } cases[] = {
      {"the host keeps the turn", "",
       [](sim::DriverImage &, sim::Bus &bus) {
         bus.MmioWrite(kHostFlag, 4, 1);
         bus.MmioWrite(kTurn, 4, 0);
       },
       "gives the turn to the PSP (1)"},
      {"semaphore given back before SMIs are restored", "",
       [](sim::DriverImage &image, sim::Bus &bus) {
         DRIVER_FN(image, AcquireFlashAccess)();
         bus.MmioWrite(kHostFlag, 4, 0);
         bus.MmioWrite(FCH_SMI_CONTROL, 4, DRIVER_VAR(image, mSavedSmiControl));
       },
       "released the PSP flash semaphore with SMIs still blocked"},
      {"host flag never lowered", "",
       [](sim::DriverImage &image, sim::Bus &bus) {
         DRIVER_FN(image, AcquireFlashAccess)();
         bus.MmioWrite(FCH_SMI_CONTROL, 4, DRIVER_VAR(image, mSavedSmiControl));
       },
       "still raised when test returned"},
      {"SMIs never restored, no PSP", "[psp]\nsmn_value = 0\n",
       [](sim::DriverImage &image, sim::Bus &) { DRIVER_FN(image, AcquireFlashAccess)(); },
       "SMIs still blocked (FCH_SMI_CONTROL 0x80000100) when test returned"},
      {"SMIs restored to another value", "",
       [](sim::DriverImage &image, sim::Bus &bus) {
         DRIVER_FN(image, AcquireFlashAccess)();
         bus.MmioWrite(FCH_SMI_CONTROL, 4, 0);
         bus.MmioWrite(kHostFlag, 4, 0);
       },
       "not back to the 0x00000100 found before it"},
      {"acquire nested in an acquire", "",
       [](sim::DriverImage &image, sim::Bus &) {
         DRIVER_FN(image, AcquireFlashAccess)();
         DRIVER_FN(image, AcquireFlashAccess)();
         DRIVER_FN(image, ReleaseFlashAccess)();
       },
       "again while it held the flash"},
      {"SMIs blocked before the semaphore is taken", "",
       [](sim::DriverImage &image, sim::Bus &bus) {
         bus.MmioWrite(FCH_SMI_CONTROL, 4, 0x80000100);
         DRIVER_FN(image, AcquireFlashAccess)();
         DRIVER_FN(image, ReleaseFlashAccess)();
       },
       "the semaphore is taken first"},
      {"SMIs blocked with the platform's other SMI bits cleared", "",
       [](sim::DriverImage &, sim::Bus &bus) {
         bus.MmioWrite(kHostFlag, 4, 1);
         bus.MmioWrite(kTurn, 4, 1);
         (void)bus.MmioRead(0xFDE10560, 4);
         bus.MmioWrite(FCH_SMI_CONTROL, 4, 0x80000000);
         bus.MmioWrite(FCH_SMI_CONTROL, 4, 0x100);
         bus.MmioWrite(kHostFlag, 4, 0);
       },
       "FCH_SMI_CONTROL set to 0x80000000 to block SMIs: the 0x00000100 it held with bit 31 set is 0x80000100"},
      // Something that is no flash hold writes the register: a table's header over it.
      {"SMI control written outside a hold", "",
       [](sim::DriverImage &, sim::Bus &bus) { bus.MmioWrite(FCH_SMI_CONTROL, 4, 0x1B); },
       "FCH_SMI_CONTROL written 0x0000001B outside a flash hold (it held 0x00000100)"},
  };
  for (const Case &c : cases) {
    Bench b(FlashScenario(c.toml));
    b.Run([&] { c.body(b.image(), b.platform().bus); });
    const auto &misuse = b.record().misuse;
    EXPECT_TRUE(std::any_of(misuse.begin(), misuse.end(),
                            [&](const std::string &m) { return m.find(c.flagged) != std::string::npos; }))
        << c.name << (misuse.empty() ? ": nothing flagged" : ": flagged " + misuse.front());
  }
}

// SMIs already blocked before the acquire: the hold is still recorded and restored.
TEST(SmiControl, AlreadyBlockedHoldIsRecordedAndRestored) {
  sim::Scenario s = FlashScenario();
  s.Part<sim::SpiFlashSpec>().smiControl = 0x80000100;
  Bench b(s);
  b.Run([&] {
    DRIVER_FN(b.image(), AcquireFlashAccess)();
    DRIVER_FN(b.image(), ReleaseFlashAccess)();
  });
  ASSERT_EQ(b.record().smiHolds.size(), 1u);
  EXPECT_EQ(b.record().smiHolds[0].after, 0x80000100u);
  EXPECT_TRUE(b.record().misuse.empty()) << b.record().misuse.front();
}
