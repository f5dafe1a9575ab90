// The SPI flash side of the platform, modelled from the hardware's behaviour:
// - the FCH SPI controller at 0xFEC10000: a 32-bit control register (opcode, execute,
//   FIFO pointer clear, busy, and the settings the platform left in the other bits),
//   the 68-byte FIFO shared by transmit and receive with its pointer and read pointer,
//   the extended TX/RX count registers;
// - an SPI NOR part on it: JEDEC ID to its read-ID opcode, SFDP space to opcode 0x5A
//   (three address bytes, most significant first, and one dummy byte);
// - optionally a parallel part in memory space (unlock or direct ID mode);
// - the SMN index/data pair that gives the PSP's register base, and the PSP as the
//   other party of the flash semaphore (Peterson's algorithm, PSP side);
// - the FCH SMI control register at 0xFED80298;
// - CPUID 0x80000001 with the processor signature.
// The models flag what the hardware or the PSP would notice: a command started while
// busy or without seeing the controller idle, the controller's settings clobbered, a
// FIFO refilled after execute, TX + RX above 68, an SFDP read outside the part's SFDP
// space, flash touched without the semaphore or with SMIs allowed, the semaphore asked
// for against the protocol, a hold that ends with SMIs blocked or not restored, and the
// SMI control register written outside a hold.
#include <algorithm>

#include "Guid/PcdTokenSpaces.h"
#include "Host/Platform/Areas.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Report/Status.h"
#include "Host/SpiFlash/Record.h"

namespace sim {
namespace {

constexpr uint64_t kSpiBase = 0xFEC10000;
constexpr uint64_t kSpiWindow = 0x100;
constexpr uint64_t kSmnIndex = 0xF80000B8;
constexpr uint64_t kFchSmiControl = 0xFED80298;
constexpr uint32_t kSmiDisable = 0x80000000;
constexpr uint64_t kSemaphoreOffset = 0x1055C;  // host flag, PSP flag, turn
constexpr size_t kFifoSize = 68;

// One entry per distinct problem: a loop repeating a mistake shows it once.
void Misuse(Platform &p, const std::string &text) {
  auto &seen = p.Part<SpiFlashRecord>().misuse;
  if (std::find(seen.begin(), seen.end(), text) != seen.end()) return;
  p.Flag(MisuseKind::Device, text);
  seen.push_back(text);
}

// Who holds the flash as the hardware around it sees it: the host's side of the PSP
// semaphore (where there is a PSP) and SMIs blocked in the FCH. The holds nest: the
// semaphore is taken first and given back last.
class FlashHold {
 public:
  FlashHold(Platform &p, bool semaphore) : p_(p), semaphore_(semaphore) {}

  void SemaphoreTaken() {
    semaphoreHeld_ = true;
    Update();
  }
  void SemaphoreReleased() {
    if (smiBlocked_) Misuse(p_, "host released the PSP flash semaphore with SMIs still blocked: SMIs are restored first");
    semaphoreHeld_ = false;
    Update();
  }
  void SmiBlocked() {
    if (semaphore_ && !semaphoreHeld_) Misuse(p_, "SMIs blocked before the host held the PSP flash semaphore: the semaphore is taken first");
    smiBlocked_ = true;
    Update();
  }
  void SmiRestored() {
    smiBlocked_ = false;
    Update();
  }

  bool Held() const { return (!semaphore_ || semaphoreHeld_) && smiBlocked_; }
  // Counts the holds begun; the PSP may have used the controller before each.
  uint64_t Generation() const { return generation_; }
  void Check(const std::string &what) const {
    if (semaphore_ && !semaphoreHeld_) Misuse(p_, what + " while the host does not hold the PSP flash semaphore");
    if (!smiBlocked_) Misuse(p_, what + " while SMIs are not blocked");
  }

 private:
  void Update() {
    if (Held() && !wasHeld_) ++generation_;
    wasHeld_ = Held();
  }
  Platform &p_;
  bool semaphore_;
  bool semaphoreHeld_ = false, smiBlocked_ = false, wasHeld_ = false;
  uint64_t generation_ = 0;
};

// The FCH SMI control register. The write that sets the disable bit begins a hold; the
// next write ends it and must put back the value found before it.
class SmiControl : public MmioDevice {
 public:
  SmiControl(Platform &p, FlashHold &hold, uint32_t value) : p_(p), hold_(hold), value_(value) {
    p.phaseEndChecks.push_back([this] {
      if (open_) Misuse(p_, "SMIs still blocked (FCH_SMI_CONTROL " + Hex(value_, 8) + ") when " + p_.memory.Phase() + " returned");
    });
  }
  uint64_t Read(uint64_t, unsigned width) override {
    if (width != 4) Misuse(p_, "FCH_SMI_CONTROL read " + std::to_string(width) + " bytes wide");
    return value_;
  }
  void Write(uint64_t, unsigned width, uint64_t value) override {
    if (width != 4) Misuse(p_, "FCH_SMI_CONTROL written " + std::to_string(width) + " bytes wide");
    const uint32_t v = static_cast<uint32_t>(value);
    auto &holds = p_.Part<SpiFlashRecord>().smiHolds;
    if (open_) {
      holds.back().after = v;
      open_ = false;
      if (v != holds.back().before) {
        Misuse(p_, "FCH_SMI_CONTROL set to " + Hex(v, 8) + " after the flash hold, not back to the " +
                       Hex(holds.back().before, 8) + " found before it");
      }
      hold_.SmiRestored();
    } else if (v & kSmiDisable) {
      holds.push_back({value_, v, std::nullopt});
      open_ = true;
      hold_.SmiBlocked();
    } else {
      // Only a flash hold blocks SMIs and restores them; anything else the register
      // takes changes the platform's SMI settings.
      Misuse(p_, "FCH_SMI_CONTROL written " + Hex(v, 8) + " outside a flash hold (it held " + Hex(value_, 8) + ")");
    }
    value_ = v;
  }
  const char *RegisterName(uint64_t) const override { return "FCH_SMI_CONTROL"; }

 private:
  Platform &p_;
  FlashHold &hold_;
  uint32_t value_;
  bool open_ = false;
};

// The PSP's side of the two-party semaphore. Asking for the flash it raises its flag and
// gives the turn to the host (0); it holds the flash while the host's flag is down or
// the turn is its own (1). It expects the host to do the mirror image: raise its flag,
// give the turn to the PSP, and enter only on seeing the PSP's flag down or the turn
// given back. With hold_polls the PSP holds the flash at start-up until its flag was
// read that often, then gives it up and does not ask again.
class PspSemaphore : public MmioDevice {
 public:
  PspSemaphore(Platform &p, FlashHold &hold, uint64_t base, uint64_t holdPolls)
      : p_(p), hold_(hold), base_(base), pollsLeft_(holdPolls) {
    if (holdPolls > 0) {
      pspFlag_ = true;
      turn_ = kHostTurn;
    }
    p.phaseEndChecks.push_back([this] {
      if (hostFlag_) {
        Misuse(p_, "host flag of the PSP flash semaphore still raised when " + p_.memory.Phase() +
                       " returned: the PSP cannot take the flash again");
      }
    });
  }
  uint64_t Read(uint64_t address, unsigned width) override {
    CheckWidth(address, width);
    switch (address - base_) {
      case kHostFlag:
        return hostFlag_ ? 1 : 0;
      case kPspFlag:
        ++p_.Part<SpiFlashRecord>().pspFlagPolls;
        if (!hostFlag_ || !turnGiven_) Misuse(p_, "PSP flag read before the host raised its flag and gave the turn");
        if (pspFlag_ && --pollsLeft_ == 0) pspFlag_ = false;  // the PSP is done with the flash
        if (!pspFlag_) Enter();
        return pspFlag_ ? 1 : 0;
      default:
        if (turn_ != kPspTurn) Enter();
        return turn_;
    }
  }
  void Write(uint64_t address, unsigned width, uint64_t value) override {
    CheckWidth(address, width);
    switch (address - base_) {
      case kHostFlag: {
        if (value != 0 && value != 1) Misuse(p_, "host flag written " + Hex(value));
        if (value == 1) {
          if (hostHolds_) Misuse(p_, "host raised its semaphore flag again while it held the flash: an acquire without a release");
          hostFlag_ = true;
          return;
        }
        if (!hostHolds_) Misuse(p_, "host released a flash semaphore it did not hold");
        const bool held = hostHolds_;
        hostFlag_ = hostHolds_ = turnGiven_ = false;
        if (held) hold_.SemaphoreReleased();
        return;
      }
      case kPspFlag:
        Misuse(p_, "host wrote the PSP's own flag");
        return;
      default:
        if (!hostFlag_) Misuse(p_, "semaphore turn written before the host flag");
        if (value != kPspTurn) {
          Misuse(p_, "host wrote " + Hex(value) + " to the semaphore turn: asking for the flash, the host gives the turn to the PSP (1)");
        }
        turn_ = static_cast<uint32_t>(value);
        turnGiven_ = hostFlag_ && value == kPspTurn;
        return;
    }
  }
  const char *RegisterName(uint64_t address) const override {
    switch (address - base_) {
      case kHostFlag:
        return "PSP_FLASH_SEMAPHORE_HOST_FLAG";
      case kPspFlag:
        return "PSP_FLASH_SEMAPHORE_PSP_FLAG";
      default:
        return "PSP_FLASH_SEMAPHORE_TURN";
    }
  }

 private:
  static constexpr uint64_t kHostFlag = 0, kPspFlag = 4;
  static constexpr uint32_t kHostTurn = 0, kPspTurn = 1;

  // The host has seen what lets it in.
  void Enter() {
    if (hostHolds_ || !hostFlag_ || !turnGiven_) return;
    hostHolds_ = true;
    hold_.SemaphoreTaken();
  }
  void CheckWidth(uint64_t address, unsigned width) {
    if (width != 4 || (address - base_) % 4 != 0) Misuse(p_, "semaphore word accessed " + std::to_string(width) + " bytes wide at " + Hex(address));
  }
  Platform &p_;
  FlashHold &hold_;
  uint64_t base_;
  bool hostFlag_ = false, pspFlag_ = false, turnGiven_ = false, hostHolds_ = false;
  uint32_t turn_ = kHostTurn;
  uint64_t pollsLeft_;
};

// The SMN index/data pair in bus 0 device 0's configuration space.
class SmnPair : public MmioDevice {
 public:
  SmnPair(Platform &p, uint32_t pspBaseRegister, uint32_t value) : p_(p), pspBaseRegister_(pspBaseRegister), value_(value) {}
  uint64_t Read(uint64_t address, unsigned width) override {
    if (width != 4) Misuse(p_, "SMN register read " + std::to_string(width) + " bytes wide");
    if (address == kSmnIndex) return index_;
    if (index_ != pspBaseRegister_) {
      Misuse(p_, "SMN read at " + Hex(index_) + ": this processor's PSP base register is at " + Hex(pspBaseRegister_));
      return 0;
    }
    return value_;
  }
  void Write(uint64_t address, unsigned width, uint64_t value) override {
    if (width != 4) Misuse(p_, "SMN register written " + std::to_string(width) + " bytes wide");
    if (address == kSmnIndex) {
      index_ = static_cast<uint32_t>(value);
    } else {
      Misuse(p_, "write to SMN data at " + Hex(index_));
    }
  }
  const char *RegisterName(uint64_t address) const override { return address == kSmnIndex ? "SMN_INDEX" : "SMN_DATA"; }

 private:
  Platform &p_;
  uint32_t pspBaseRegister_, value_, index_ = 0;
};

// An SPI NOR part: the bytes it clocks out for one command. SFDP addresses are 24 bits
// on the wire, most significant byte first, and wrap as the part's address counter does.
class SpiNorPart {
 public:
  explicit SpiNorPart(const SpiPartSpec &spec) : spec_(spec), sfdp_(spec.sfdp ? *spec.sfdp : BuiltIn()) {
    DescribeSfdpSpace();
  }
  std::vector<uint8_t> Transfer(Platform &p, uint8_t opcode, const std::vector<uint8_t> &tx, size_t rx) {
    std::vector<uint8_t> out(rx, 0xFF);  // nothing drives the line: it floats high
    if (!spec_.present) return out;
    if (opcode == spec_.readIdOpcode) {
      for (size_t i = 0; i < rx && i < spec_.jedecId.size(); ++i) out[i] = spec_.jedecId[i];
    } else if (opcode == kReadSfdp) {
      if (tx.size() < 4) {
        Misuse(p, "SFDP read with " + std::to_string(tx.size()) + " bytes after the opcode: the part needs three address bytes and a dummy byte");
        return out;
      }
      const uint32_t address = (uint32_t{tx[0]} << 16) | (uint32_t{tx[1]} << 8) | tx[2];
      if (rx > 0 && !InSfdpSpace(address, rx)) {
        Misuse(p, "SFDP read of " + std::to_string(rx) + " bytes at " + Hex(address, 6) +
                      " lies outside the part's SFDP space (its header, parameter headers and the tables they point to)");
      }
      for (size_t i = 0; i < rx; ++i) {
        const size_t at = (address + i) & kAddressMask;
        out[i] = at < sfdp_.size() ? sfdp_[at] : 0xFF;
      }
    }
    return out;
  }

 private:
  static constexpr uint8_t kReadSfdp = 0x5A;
  static constexpr uint32_t kAddressMask = 0xFFFFFF;
  static constexpr size_t kHeaderBytes = 16;  // the header and the first parameter header

  struct Range {
    uint32_t start, length;
  };
  // What the tables describe: the header and first parameter header always (a reader
  // must look to learn there is no SFDP), and with a signature every parameter header
  // and the table it points to.
  void DescribeSfdpSpace() {
    space_.push_back({0, kHeaderBytes});
    auto at = [&](size_t i) -> uint32_t { return i < sfdp_.size() ? sfdp_[i] : 0xFF; };
    if (at(0) != 'S' || at(1) != 'F' || at(2) != 'D' || at(3) != 'P') return;
    const uint32_t headers = at(6) + 1;
    space_.push_back({8, 8 * headers});
    for (uint32_t h = 0; h < headers; ++h) {
      const size_t ph = 8 + 8 * size_t{h};
      const uint32_t pointer = at(ph + 4) | (at(ph + 5) << 8) | (at(ph + 6) << 16);
      space_.push_back({pointer, 4 * at(ph + 3)});
    }
  }
  bool InSfdpSpace(uint32_t address, size_t count) const {
    for (size_t i = 0; i < count; ++i) {
      const uint32_t a = static_cast<uint32_t>((address + i) & kAddressMask);
      const bool inside = std::any_of(space_.begin(), space_.end(), [a](const Range &r) {
        return ((a - r.start) & kAddressMask) < r.length;
      });
      if (!inside) return false;
    }
    return true;
  }

  // Read once: every boot's part reads the scenario's image or this one in place.
  static const std::vector<uint8_t> &BuiltIn() {
    static const std::vector<uint8_t> image = BuiltInSfdpImage();
    return image;
  }

  const SpiPartSpec &spec_;
  const std::vector<uint8_t> &sfdp_;
  std::vector<Range> space_;
};

// The FCH SPI controller. SPI_CONTROL keeps what is written to it: the opcode in bits
// 7:0 and the platform's settings in the bits that are neither the opcode, execute
// (16), FIFO pointer clear (20) nor busy (31). Execute starts the command with the
// counts and the FIFO content of that moment; it runs (execute and busy read 1) for
// busy_polls reads of the register, and the controller takes no new command meanwhile.
class SpiController : public MmioDevice {
 public:
  SpiController(Platform &p, SpiNorPart &part, const FlashHold &hold, const SpiPartSpec &spec)
      : p_(p), part_(part), hold_(hold), busyPolls_(spec.busyPolls), control_(spec.controlSettings & kKept) {}

  uint64_t Read(uint64_t address, unsigned width) override {
    const uint64_t off = address - kSpiBase;
    if (off < 4) return ReadControl(static_cast<unsigned>(off), width);
    if (width != 1) {
      Misuse(p_, "SPI register " + Hex(off) + " read " + std::to_string(width) + " bytes wide");
      return 0;
    }
    switch (off) {
      case kFifoData:
        if (busyLeft_ > 0) Misuse(p_, "SPI FIFO read while a command runs: the bytes received are not all there yet");
        if (refilled_) {
          Misuse(p_, "SPI FIFO read back after it was filled again following execute: the command sent the bytes the FIFO held at execute");
          refilled_ = false;
        }
        if (fifoPointer_ >= kFifoSize) {
          Misuse(p_, "SPI FIFO read past its 68 bytes");
          return 0xFF;
        }
        return fifo_[fifoPointer_++];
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
    if (off < 4) return WriteControl(static_cast<unsigned>(off), width, value);
    if (width != 1) {
      Misuse(p_, "SPI register " + Hex(off) + " written " + std::to_string(width) + " bytes wide");
      return;
    }
    const uint8_t v = static_cast<uint8_t>(value);
    switch (off) {
      case kFifoData:
        if (busyLeft_ > 0) Misuse(p_, "SPI FIFO written while a command runs");
        if (fifoPointer_ >= kFifoSize) {
          Misuse(p_, "SPI FIFO overrun: write past its 68 bytes");
          return;
        }
        refilled_ = executed_;
        fifo_[fifoPointer_++] = v;
        return;
      case kExtIndex:
        extIndex_ = v;
        return;
      case kExtData:
        if (busyLeft_ > 0) Misuse(p_, "SPI extended register " + std::to_string(extIndex_) + " written while a command runs");
        CheckSeenIdle("SPI_EXT_DATA");
        ext_[extIndex_] = v;
        return;
      default:
        return;
    }
  }

  const char *RegisterName(uint64_t address) const override {
    switch (address - kSpiBase) {
      case kControl:
        return "SPI_CONTROL";
      case kFifoData:
        return "SPI_FIFO_DATA";
      case kFifoPointer:
        return "SPI_FIFO_POINTER";
      case kExtIndex:
        return "SPI_EXT_INDEX";
      case kExtData:
        return "SPI_EXT_DATA";
      case kFifoReadPointer:
        return "SPI_FIFO_READ_POINTER";
      default:
        return "SPI controller";
    }
  }

 private:
  static uint64_t ByteMask(unsigned off, unsigned width) {
    const uint64_t bytes = width >= 8 ? ~0ULL : ((1ULL << (8 * width)) - 1);
    return (bytes << (8 * off)) & 0xFFFFFFFFULL;
  }

  // The controller is shared with the PSP: each command is set up only after the host
  // has read it idle, since the last command started and within the current hold.
  void CheckSeenIdle(const std::string &what) {
    if (seenIdle_ && seenIdleInHold_ == hold_.Generation()) return;
    Misuse(p_, "SPI command set up (" + what + " written) without first reading SPI_CONTROL idle");
  }

  uint64_t ReadControl(unsigned off, unsigned width) {
    uint32_t v = control_;
    if (busyLeft_ > 0) {
      v |= kBusy;
      --busyLeft_;
    } else if ((ByteMask(off, width) & kBusy) == kBusy) {
      seenIdle_ = true;
      seenIdleInHold_ = hold_.Generation();
    }
    return (v & ByteMask(off, width)) >> (8 * off);
  }

  void WriteControl(unsigned off, unsigned width, uint64_t value) {
    const uint64_t mask = ByteMask(off, width);
    const uint32_t v = static_cast<uint32_t>((control_ & ~mask) | ((value << (8 * off)) & mask));
    if (busyLeft_ > 0) {
      Misuse(p_, "SPI_CONTROL written while a command runs: the controller takes nothing until it is idle");
      return;
    }
    const uint32_t settings = ~(kOpcode | kExecute | kFifoPointerClear | kBusy);
    if ((v ^ control_) & settings) {
      Misuse(p_, "SPI_CONTROL written with its settings changed from " + Hex(control_ & settings, 8) + " to " +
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
      Misuse(p_, "SPI command with " + std::to_string(tx) + " bytes out and " + std::to_string(rx) +
                     " in: more than the 68-byte FIFO holds");
      tx = std::min(tx, kFifoSize);
      rx = kFifoSize - tx;
    }
    std::vector<uint8_t> out(fifo_, fifo_ + tx);
    std::vector<uint8_t> in = part_.Transfer(p_, opcode, out, rx);
    std::copy(in.begin(), in.end(), fifo_ + tx);
    p_.Part<SpiFlashRecord>().transactions.push_back({opcode, std::move(out), std::move(in)});
    busyLeft_ = busyPolls_;
    seenIdle_ = refilled_ = false;
    executed_ = true;
  }

  static constexpr uint64_t kControl = 0x00, kFifoData = 0x0C, kFifoPointer = 0x0D, kExtIndex = 0x1E,
                            kExtData = 0x1F, kFifoReadPointer = 0x4E;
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
  uint8_t extIndex_ = 0;
  uint8_t ext_[256]{};
};

// A parallel flash part: erased contents in read mode, its ID word in ID mode. Bytes
// that are no command of its command set are ignored, as a part does, so probing it with
// the other method's bytes is harmless; a byte that starts a program or an erase is not.
class ParallelFlash : public MmioDevice {
 public:
  ParallelFlash(Platform &p, const ParallelPartSpec &spec, const FlashHold &hold) : p_(p), spec_(spec), hold_(hold) {}
  uint64_t Read(uint64_t address, unsigned width) override {
    hold_.Check("parallel flash read at " + Hex(address));
    if (!idMode_) return ~0ULL >> (64 - 8 * width);
    const uint64_t off = address - spec_.base;
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
      const uint64_t b = off + i;
      const uint8_t byte = b == 0 ? static_cast<uint8_t>(spec_.id) : b == 1 ? static_cast<uint8_t>(spec_.id >> 8) : 0;
      v |= uint64_t{byte} << (8 * i);
    }
    return v;
  }
  void Write(uint64_t address, unsigned width, uint64_t value) override {
    hold_.Check("parallel flash write at " + Hex(address));
    if (width != 1) Misuse(p_, "parallel flash command written " + std::to_string(width) + " bytes wide");
    const uint64_t off = address - spec_.base;
    const uint8_t v = static_cast<uint8_t>(value);
    if (spec_.unlock) {
      UnlockCommand(address, off, v);
    } else {
      DirectCommand(address, v);
    }
  }
  const char *RegisterName(uint64_t) const override { return "parallel flash"; }

 private:
  // AA at A, 55 at B, then the command at A: 90 ID mode, A0 program, 80 erase. F0
  // anywhere returns to read mode; anything else drops the sequence.
  void UnlockCommand(uint64_t address, uint64_t off, uint8_t v) {
    if (v == 0xF0) {
      idMode_ = false;
      step_ = 0;
    } else if (step_ == 0 && v == 0xAA && off == spec_.commandOffsetA) {
      step_ = 1;
    } else if (step_ == 1 && v == 0x55 && off == spec_.commandOffsetB) {
      step_ = 2;
    } else if (step_ == 2 && off == spec_.commandOffsetA && v == 0x90) {
      idMode_ = true;
      step_ = 0;
    } else if (step_ == 2 && off == spec_.commandOffsetA && (v == 0xA0 || v == 0x80)) {
      Misuse(p_, "parallel flash: " + Hex(v, 2) + " at " + Hex(address) + " after the unlock starts " +
                     (v == 0xA0 ? "a program" : "an erase") + " of the part");
      step_ = 0;
    } else {
      step_ = 0;  // no command: the part drops the sequence
    }
  }
  // 90 ID mode, FF read mode; erase (20), program (10, 40, E8) and lock (60) set-ups
  // arm the next write.
  void DirectCommand(uint64_t address, uint8_t v) {
    switch (v) {
      case 0x90:
        idMode_ = true;
        break;
      case 0xFF:
        idMode_ = false;
        break;
      case 0x10:
      case 0x20:
      case 0x40:
      case 0x60:
      case 0xE8:
        Misuse(p_, "parallel flash: " + Hex(v, 2) + " at " + Hex(address) + " sets up a program, erase or lock of the part");
        break;
      default:
        break;
    }
  }

  Platform &p_;
  const ParallelPartSpec &spec_;
  const FlashHold &hold_;
  bool idMode_ = false;
  int step_ = 0;
};

uint32_t PspBaseRegister(uint32_t signature) {
  switch (signature & 0x0FFF0F00) {
    case 0x00870F00:
    case 0x00830F00:
    case 0x00A20F00:
      return 0x13E102E0;
    default:
      return 0x13B102E0;
  }
}

}  // namespace

void BuildSpiFlash(Platform &p, const Scenario &s) {
  const SpiFlashSpec &f = s.spiFlash;
  p.Part<SpiFlashRecord>();
  const uint32_t signature = f.cpuSignature;
  p.bus.cpuid[0x80000001] = [signature](CPUID_REGISTERS &r) {
    r.Eax = signature;
    r.Ebx = r.Ecx = r.Edx = 0;
  };

  const uint64_t pspBase = f.psp.smnValue & 0xFFF00000;
  auto &hold = p.Make<FlashHold>(p, pspBase != 0);
  auto &smi = p.Make<SmiControl>(p, hold, f.smiControl);
  p.bus.MapMmio(kFchSmiControl, 4, &smi, "FCH SMI control");
  auto &smn = p.Make<SmnPair>(p, PspBaseRegister(signature), f.psp.smnValue);
  p.bus.MapMmio(kSmnIndex, 8, &smn, "SMN index/data");
  if (pspBase != 0) {
    auto &psp = p.Make<PspSemaphore>(p, hold, pspBase + kSemaphoreOffset, f.psp.holdPolls);
    p.bus.MapMmio(pspBase + kSemaphoreOffset, 12, &psp, "PSP flash semaphore");
  }

  auto &part = p.Make<SpiNorPart>(f.spi);
  auto &spi = p.Make<SpiController>(p, part, hold, f.spi);
  p.bus.MapMmio(kSpiBase, kSpiWindow, &spi, "FCH SPI controller");
  if (f.parallel) {
    auto &parallel = p.Make<ParallelFlash>(p, *f.parallel, hold);
    p.bus.MapMmio(f.parallel->base, f.parallel->size, &parallel, "parallel flash");
  }

  if (f.catalogue) {
    p.pcd.Define({gFlashPartCatalogueTokenSpaceGuid, kSelectedFlashPartToken, PcdKind::U32, f.catalogue->selectedToken, {}});
    for (const FlashCatalogueEntry &e : f.catalogue->entries) {
      p.pcd.Define({gFlashPartCatalogueTokenSpaceGuid, e.token, PcdKind::Ptr, 0, e.main});
      if (e.interface) p.pcd.Define({gFlashPartInterfaceTokenSpaceGuid, e.token, PcdKind::Ptr, 0, *e.interface});
      if (e.info1) p.pcd.Define({gFlashPartInfo1TokenSpaceGuid, e.token, PcdKind::Ptr, 0, *e.info1});
      if (e.info2) p.pcd.Define({gFlashPartInfo2TokenSpaceGuid, e.token, PcdKind::Ptr, 0, *e.info2});
    }
  }
}

}  // namespace sim
