// The FCH SPI controller at 0xFEC10000: a 32-bit control register (opcode, execute,
// FIFO pointer clear, busy, and the settings the platform left in the other bits), the
// 68-byte FIFO shared by transmit and receive with its pointer and read pointer, the
// extended TX/RX count registers. It flags a command started while busy or without
// seeing the controller idle, the controller's settings clobbered, a FIFO refilled
// after execute, TX + RX above 68, a FIFO read past the bytes the command moved, an
// access that crosses a dword, and flash touched outside a hold.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "Host/Platform/Platform.h"
#include "Host/Platform/Registers.h"
#include "Host/Report/Status.h"
#include "Host/SpiFlash/Devices.h"
#include "Host/SpiFlash/FlashHold.h"
#include "Host/SpiFlash/Record.h"
#include "Host/SpiFlash/Scenario.h"
#include "Host/SpiFlash/SpiNorPart.h"

namespace sim {
namespace {

constexpr uint64_t kSpiBase = 0xFEC10000;
constexpr uint64_t kSpiWindow = 0x100;
constexpr size_t kFifoSize = 68;

constexpr uint64_t kControl = 0x00, kFifoData = 0x0C, kFifoPointer = 0x0D, kExtIndex = 0x1E, kExtData = 0x1F,
                   kFifoReadPointer = 0x4E;

// SPI_CONTROL takes any width at any of its bytes; the rest is byte-wide, and the bytes
// that are no register read 0 and drop writes.
constexpr RegisterTable<7> kSpiRegisters{{
    {kControl, "SPI_CONTROL", kAnyWidth, Access::ReadWrite, 4},
    {kFifoData, "SPI_FIFO_DATA", kByte, Access::ReadWrite},
    {kFifoPointer, "SPI_FIFO_POINTER", kByte, Access::Read},
    {kExtIndex, "SPI_EXT_INDEX", kByte, Access::Write},
    {kExtData, "SPI_EXT_DATA", kByte, Access::ReadWrite},
    {kFifoReadPointer, "SPI_FIFO_READ_POINTER", kByte, Access::Read},
    {kElsewhere, "SPI controller", kByte, Access::ReadWrite},
}};

// SPI_CONTROL keeps what is written to it: the opcode in bits 7:0 and the platform's
// settings in the bits that are neither the opcode, execute (16), FIFO pointer clear
// (20) nor busy (31). Execute starts the command with the counts and the FIFO content
// of that moment; it runs (execute and busy read 1) for busy_polls reads of the
// register, and the controller takes no new command meanwhile.
class SpiController : public MmioDevice {
 public:
  SpiController(Platform &p, SpiNorPart &part, const FlashHold &hold, const SpiPartSpec &spec)
      : p_(p), part_(part), hold_(hold), busyPolls_(spec.busyPolls), control_(spec.controlSettings & kKept) {}

  uint64_t Read(uint64_t address, unsigned width) override {
    const uint64_t off = address - kSpiBase;
    const Decoded d = kSpiRegisters.Decode(off, width, Access::Read);
    if (d.row->offset == kControl && !d.widthAllowed) {
      Misuse(p_, MisuseId::SpiController, "SPI_CONTROL read " + std::to_string(width) + " bytes wide at " + Hex(off) + ": an access that crosses the dword is two bus cycles");
    }
    if (d.row->offset == kControl) return ReadControl(static_cast<unsigned>(off), width);
    if (!d.widthAllowed) {
      Misuse(p_, MisuseId::SpiController, "SPI register " + Hex(off) + " read " + std::to_string(width) + " bytes wide");
      return 0;
    }
    if (!d.accessAllowed) return 0;
    switch (d.row->offset) {
      case kFifoData:
        return ReadFifo();
      case kFifoPointer:
        return fifoPointer_ & 0x7;
      case kExtData:
        return ext_[extIndex_];
      case kFifoReadPointer:
        return fifoPointer_;
      default:
        return 0;
    }
  }

  void Write(uint64_t address, unsigned width, uint64_t value) override {
    const uint64_t off = address - kSpiBase;
    const Decoded d = kSpiRegisters.Decode(off, width, Access::Write);
    if (d.row->offset == kControl && !d.widthAllowed) {
      Misuse(p_, MisuseId::SpiController, "SPI_CONTROL written " + std::to_string(width) + " bytes wide at " + Hex(off) + ": an access that crosses the dword is two bus cycles");
    }
    if (d.row->offset == kControl) return WriteControl(static_cast<unsigned>(off), width, value);
    if (!d.widthAllowed) {
      Misuse(p_, MisuseId::SpiController, "SPI register " + Hex(off) + " written " + std::to_string(width) + " bytes wide");
      return;
    }
    if (!d.accessAllowed) return;
    const uint8_t v = static_cast<uint8_t>(value);
    switch (d.row->offset) {
      case kFifoData:
        return WriteFifo(v);
      case kExtIndex:
        extIndex_ = v;
        return;
      case kExtData:
        if (busyLeft_ > 0) Misuse(p_, MisuseId::SpiController, "SPI extended register " + std::to_string(extIndex_) + " written while a command runs");
        CheckSeenIdle("SPI_EXT_DATA");
        ext_[extIndex_] = v;
        return;
      default:
        return;
    }
  }

  const char *RegisterName(uint64_t address) const override { return kSpiRegisters.Name(address - kSpiBase); }

 private:
  static uint64_t ByteMask(unsigned off, unsigned width) {
    const uint64_t bytes = width >= 8 ? ~0ULL : ((1ULL << (8 * width)) - 1);
    return (bytes << (8 * off)) & 0xFFFFFFFFULL;
  }

  uint8_t ReadFifo() {
    if (busyLeft_ > 0) Misuse(p_, MisuseId::SpiController, "SPI FIFO read while a command runs: the bytes received are not all there yet");
    if (refilled_) {
      Misuse(p_, MisuseId::SpiController, "SPI FIFO read back after it was filled again following execute: the command sent the bytes the FIFO held at execute");
      refilled_ = false;
    }
    if (fifoPointer_ >= kFifoSize) {
      Misuse(p_, MisuseId::SpiController, "SPI FIFO read past its 68 bytes");
      return 0xFF;
    }
    // A command fills the FIFO with its echo and the bytes received, no further.
    if (executed_ && fifoPointer_ >= moved_) {
      Misuse(p_, MisuseId::SpiController, "SPI FIFO read at position " + std::to_string(fifoPointer_) + ", past the " + std::to_string(moved_) +
                     " bytes the last command moved: it holds what an earlier command left there");
    }
    return fifo_[fifoPointer_++];
  }

  void WriteFifo(uint8_t v) {
    if (busyLeft_ > 0) Misuse(p_, MisuseId::SpiController, "SPI FIFO written while a command runs");
    if (fifoPointer_ >= kFifoSize) {
      Misuse(p_, MisuseId::SpiController, "SPI FIFO overrun: write past its 68 bytes");
      return;
    }
    refilled_ = executed_;
    fifo_[fifoPointer_++] = v;
  }

  // The controller is shared with the PSP: each command is set up only after the host
  // has read it idle, since the last command started and within the current hold.
  void CheckSeenIdle(const std::string &what) {
    if (seenIdle_ && seenIdleInHold_ == hold_.Generation()) return;
    Misuse(p_, MisuseId::SpiController, "SPI command set up (" + what + " written) without first reading SPI_CONTROL idle");
  }

  uint64_t ReadControl(unsigned off, unsigned width) {
    uint32_t v = control_;
    if (busyLeft_ > 0) {
      v |= kBusy;
      --busyLeft_;
    } else if ((ByteMask(off, width) & kBusy) == kBusy) {
      if (!seenIdle_ && p_.timeline) p_.timeline->EndDevice(kTrack);
      seenIdle_ = true;
      seenIdleInHold_ = hold_.Generation();
    }
    return (v & ByteMask(off, width)) >> (8 * off);
  }

  void WriteControl(unsigned off, unsigned width, uint64_t value) {
    const uint64_t mask = ByteMask(off, width);
    const uint32_t v = static_cast<uint32_t>((control_ & ~mask) | ((value << (8 * off)) & mask));
    if (busyLeft_ > 0) {
      Misuse(p_, MisuseId::SpiController, "SPI_CONTROL written while a command runs: the controller takes nothing until it is idle");
      return;
    }
    const uint32_t settings = ~(kOpcode | kExecute | kFifoPointerClear | kBusy);
    if ((v ^ control_) & settings) {
      Misuse(p_, MisuseId::SpiController, "SPI_CONTROL written with its settings changed from " + Hex(control_ & settings, 8) + " to " +
                     Hex(v & settings, 8) + ": only the opcode, execute and FIFO pointer clear are the driver's to set");
    }
    if (mask & kOpcode) CheckSeenIdle("the opcode");
    control_ = v & kKept;
    if (v & kFifoPointerClear) fifoPointer_ = 0;
    if (v & kExecute) Execute();
  }

  void Execute() {
    size_t tx = ext_[kTxCountIndex], rx = ext_[kRxCountIndex];
    const uint8_t opcode = static_cast<uint8_t>(control_ & kOpcode);
    hold_.Check("SPI command " + Hex(opcode, 2) + " started");
    CheckSeenIdle("execute");
    if (tx + rx > kFifoSize) {
      Misuse(p_, MisuseId::SpiController, "SPI command with " + std::to_string(tx) + " bytes out and " + std::to_string(rx) +
                     " in: more than the 68-byte FIFO holds");
      tx = std::min(tx, kFifoSize);
      rx = kFifoSize - tx;
    }
    std::vector<uint8_t> out(fifo_, fifo_ + tx);
    std::vector<uint8_t> in = part_.Transfer(p_, opcode, out, rx);
    std::copy(in.begin(), in.end(), fifo_ + tx);
    if (p_.timeline) {
      p_.timeline->BeginDevice(kTrack, "SPI command " + Hex(opcode, 2),
                               {{"out", HexBytes(out.data(), out.size())}, {"in", HexBytes(in.data(), in.size())}});
    }
    p_.Part<SpiFlashRecord>().transactions.push_back({opcode, std::move(out), std::move(in)});
    busyLeft_ = busyPolls_;
    moved_ = tx + rx;
    seenIdle_ = refilled_ = false;
    executed_ = true;
  }

  // On the timeline a command lasts from its start until the driver reads the controller idle.
  static constexpr const char *kTrack = "SPI controller";
  static constexpr uint32_t kOpcode = 0xFF, kExecute = 0x10000, kFifoPointerClear = 0x100000, kBusy = 0x80010000;
  // What the register holds between commands: all but execute, pointer clear and busy.
  static constexpr uint32_t kKept = ~(kExecute | kFifoPointerClear | kBusy);
  static constexpr uint8_t kTxCountIndex = 5, kRxCountIndex = 6;

  Platform &p_;
  SpiNorPart &part_;
  const FlashHold &hold_;
  unsigned busyPolls_;
  unsigned busyLeft_ = 0;
  uint32_t control_;
  bool seenIdle_ = false;
  uint64_t seenIdleInHold_ = 0;
  bool executed_ = false, refilled_ = false;
  uint8_t fifo_[kFifoSize]{};
  uint8_t fifoPointer_ = 0;
  size_t moved_ = 0;  // bytes the last command put in the FIFO: its echo and what it received
  uint8_t extIndex_ = 0;
  uint8_t ext_[256]{};
};

}  // namespace

void MapSpiController(Platform &p, SpiNorPart &part, const FlashHold &hold, const SpiPartSpec &spec) {
  auto &spi = p.Make<SpiController>(p, part, hold, spec);
  p.bus.MapMmio(kSpiBase, kSpiWindow, &spi, "FCH SPI controller");
}

}  // namespace sim
