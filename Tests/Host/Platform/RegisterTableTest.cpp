// The MMIO models decode through their register tables: what an access off a register's
// start, at the wrong width or in a direction the register does not take is labelled in
// the trace and what the model flags for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Host/Platform/Registers.h"
#include "Host/Platform/Simulation.h"

namespace {

constexpr uint64_t kSpi = 0xFEC10000, kSmi = 0xFED80298, kSmn = 0xF80000B8, kDisplayStatus = 0xFE802002;
constexpr uint64_t kSemaphore = 0xFDE00000 + 0x1055C;  // the default PSP base

TEST(RegisterTable, OddAccessesAreLabelledAndFlaggedAsTheHardwareDecodesThem) {
  struct Case {
    uint64_t address;
    unsigned width;
    bool write;
    const char *label;
    std::vector<std::string> flags;
  } cases[] = {
      {kSpi, 4, false, "SPI_CONTROL", {}},
      {kSpi + 2, 1, false, "SPI controller", {}},  // a byte lane of SPI_CONTROL
      {kSpi + 2, 4, false, "SPI controller",  // across SPI_CONTROL's dword: two bus cycles
       {"SPI_CONTROL read 4 bytes wide at 0x2: an access that crosses the dword is two bus cycles"}},
      {kSpi + 0x0C, 2, false, "SPI_FIFO_DATA", {"SPI register 0xC read 2 bytes wide"}},
      {kSpi + 0x0D, 1, true, "SPI_FIFO_POINTER", {}},  // takes no writes: dropped
      {kSpi + 0x20, 4, true, "SPI controller", {"SPI register 0x20 written 4 bytes wide"}},
      {kSmi + 1, 1, false, "FCH_SMI_CONTROL", {"FCH_SMI_CONTROL read 1 bytes wide"}},
      {kSmn + 4, 4, true, "SMN_DATA", {"write to SMN data at 0x0"}},
      {kSmn + 2, 2, true, "SMN_DATA", {"SMN register written 2 bytes wide", "write to SMN data at 0x0"}},
      {kSemaphore + 4, 4, true, "PSP_FLASH_SEMAPHORE_PSP_FLAG", {"host wrote the PSP's own flag"}},
      {kSemaphore + 1, 4, false, "PSP_FLASH_SEMAPHORE_TURN", {"semaphore word accessed 4 bytes wide at 0xFDE1055D"}},
      {kSemaphore + 8, 2, false, "PSP_FLASH_SEMAPHORE_TURN", {"semaphore word accessed 2 bytes wide at 0xFDE10564"}},
      {kDisplayStatus, 1, true, "display status byte", {"write to the read-only display status byte"}},
  };
  for (const Case &c : cases) {
    sim::Simulation s(sim::LoadScenarioText("", "test"));
    sim::Platform &p = s.platform();
    const size_t before = p.trace.Events().size();
    const sim::RunResult r = s.Run("test", [&] {
      if (c.write) {
        p.bus.MmioWrite(c.address, c.width, 0);
      } else {
        (void)p.bus.MmioRead(c.address, c.width);
      }
    });
    ASSERT_EQ(r.outcome, sim::Outcome::Completed) << r.detail;
    const auto &events = p.trace.Events();
    const sim::TraceEvent *access = nullptr;
    for (size_t i = before; i < events.size() && access == nullptr; ++i) {
      if (events[i].kind == sim::TraceKind::Mmio) access = &events[i];
    }
    ASSERT_NE(access, nullptr) << std::hex << c.address;
    EXPECT_STREQ(access->name, c.label) << std::hex << c.address;
    std::vector<std::string> flagged;
    for (const sim::Misuse &m : p.misuse) flagged.push_back(m.text);
    EXPECT_EQ(flagged, c.flags) << std::hex << c.address;
  }
}

// The mechanism on its own: lanes, the catch-all row, and two rows at one place.
TEST(RegisterTable, DecodePicksTheRowThatTakesTheAccess) {
  constexpr sim::RegisterTable<4> kTable{{
      {0x0, "WIDE", sim::kAnyWidth, sim::Access::ReadWrite, 4},
      {0x4, "STATUS", sim::kByte, sim::Access::Read},
      {0x4, "COMMAND", sim::kByte, sim::Access::Write},
      {sim::kElsewhere, "device", sim::kNoWidth, sim::Access::Read},
  }};
  struct Case {
    uint64_t offset;
    unsigned width;
    sim::Access access;
    const char *row, *name;
    bool widthAllowed, accessAllowed;
  } cases[] = {
      {0x0, 8, sim::Access::Write, "WIDE", "WIDE", true, true},
      {0x3, 1, sim::Access::Read, "WIDE", "device", true, true},
      {0x4, 1, sim::Access::Read, "STATUS", "STATUS", true, true},
      {0x4, 1, sim::Access::Write, "COMMAND", "STATUS", true, true},
      {0x4, 4, sim::Access::Write, "COMMAND", "STATUS", false, true},
      {0x9, 1, sim::Access::Write, "device", "device", false, false},
  };
  for (const Case &c : cases) {
    const sim::Decoded d = kTable.Decode(c.offset, c.width, c.access);
    ASSERT_NE(d.row, nullptr) << c.offset;
    EXPECT_STREQ(d.row->name, c.row) << c.offset;
    EXPECT_STREQ(kTable.Name(c.offset), c.name) << c.offset;
    EXPECT_EQ(d.widthAllowed, c.widthAllowed) << c.offset << " width " << c.width;
    EXPECT_EQ(d.accessAllowed, c.accessAllowed) << c.offset;
  }
}

}  // namespace
