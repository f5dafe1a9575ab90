// The SPI flash side of the platform, modelled from the hardware's behaviour:
// - the FCH SPI controller at 0xFEC10000: control register (opcode, execute, FIFO
//   pointer clear; busy while a command runs), the 68-byte FIFO shared by transmit
//   and receive with its pointer and read pointer, the extended TX/RX count registers;
// - an SPI NOR part on it: JEDEC ID to its read-ID opcode, SFDP space to opcode 0x5A
//   (three address bytes and one dummy byte);
// - optionally a parallel part in memory space (unlock or direct ID mode);
// - the SMN index/data pair that gives the PSP's register base, and the PSP as the
//   other party of the flash semaphore (Peterson's algorithm, PSP side);
// - the FCH SMI control register at 0xFED80298;
// - CPUID 0x80000001 with the processor signature.
// The models flag what they can see going wrong: a command started while busy, a FIFO
// overrun, TX + RX above 68, flash touched without the semaphore or with SMIs allowed.
#include <algorithm>

#include "Guid/PcdTokenSpaces.h"
#include "Host/Core/Areas.h"
#include "Host/Core/Scenario.h"
#include "Host/Core/Status.h"

namespace sim {
namespace {

constexpr uint64_t kSpiBase = 0xFEC10000;
constexpr uint64_t kSpiWindow = 0x100;
constexpr uint64_t kSmnIndex = 0xF80000B8;
constexpr uint64_t kFchSmiControl = 0xFED80298;
constexpr uint32_t kSmiDisable = 0x80000000;
constexpr uint64_t kSemaphoreOffset = 0x1055C;  // host flag, PSP flag, turn
constexpr size_t kFifoSize = 68;

void Misuse(Platform &p, const std::string &text) {
  p.Flag(MisuseKind::Device, text);
  p.spiFlash.misuse.push_back(text);
}

// The FCH SMI control register; blocking and restoring SMIs marks a hold.
class SmiControl : public MmioDevice {
 public:
  SmiControl(Platform &p, uint32_t value) : p_(p), value_(value) {}
  uint64_t Read(uint64_t, unsigned width) override {
    if (width != 4) Misuse(p_, "FCH_SMI_CONTROL read " + std::to_string(width) + " bytes wide");
    return value_;
  }
  void Write(uint64_t, unsigned width, uint64_t value) override {
    if (width != 4) Misuse(p_, "FCH_SMI_CONTROL written " + std::to_string(width) + " bytes wide");
    const uint32_t v = static_cast<uint32_t>(value);
    auto &holds = p_.spiFlash.smiHolds;
    const bool open = !holds.empty() && !holds.back().after;
    if (open) {
      holds.back().after = v;
    } else if (v & kSmiDisable) {  // a hold begins even when SMIs were already blocked
      holds.push_back({value_, v, std::nullopt});
    }
    value_ = v;
  }
  const char *RegisterName(uint64_t) const override { return "FCH_SMI_CONTROL"; }
  bool SmisBlocked() const { return (value_ & kSmiDisable) != 0; }

 private:
  Platform &p_;
  uint32_t value_;
};

// The PSP's side of the two-party semaphore. The PSP holds the flash for a number of
// polls of its flag, then gives it up and does not ask again.
class PspSemaphore : public MmioDevice {
 public:
  PspSemaphore(Platform &p, uint64_t base, uint64_t holdPolls)
      : p_(p), base_(base), pspFlag_(holdPolls > 0), pollsLeft_(holdPolls) {}
  uint64_t Read(uint64_t address, unsigned width) override {
    CheckWidth(address, width);
    switch (address - base_) {
      case 0:
        return hostFlag_;
      case 4:
        ++p_.spiFlash.pspFlagPolls;
        if (!hostFlag_ || !turnWritten_) Misuse(p_, "PSP flag read before the host raised its flag and gave the turn");
        if (pspFlag_ && --pollsLeft_ == 0) pspFlag_ = false;  // the PSP is done with the flash
        if (!pspFlag_ && hostFlag_ && turnWritten_) hostHolds_ = true;
        return pspFlag_ ? 1 : 0;
      default:
        if (turn_ != 1 && hostFlag_ && turnWritten_) hostHolds_ = true;
        return turn_;
    }
  }
  void Write(uint64_t address, unsigned width, uint64_t value) override {
    CheckWidth(address, width);
    switch (address - base_) {
      case 0:
        hostFlag_ = (value == 1);
        if (value != 0 && value != 1) Misuse(p_, "host flag written " + Hex(value));
        if (!hostFlag_) {
          if (!hostHolds_) Misuse(p_, "host released a flash semaphore it did not hold");
          hostHolds_ = false;
          turnWritten_ = false;
        }
        break;
      case 4:
        Misuse(p_, "host wrote the PSP's own flag");
        break;
      default:
        if (!hostFlag_) Misuse(p_, "semaphore turn written before the host flag");
        turn_ = static_cast<uint32_t>(value);
        turnWritten_ = hostFlag_;
        break;
    }
  }
  const char *RegisterName(uint64_t address) const override {
    switch (address - base_) {
      case 0:
        return "PSP_FLASH_SEMAPHORE_HOST_FLAG";
      case 4:
        return "PSP_FLASH_SEMAPHORE_PSP_FLAG";
      default:
        return "PSP_FLASH_SEMAPHORE_TURN";
    }
  }
  bool HostHolds() const { return hostHolds_ && hostFlag_; }

 private:
  void CheckWidth(uint64_t address, unsigned width) {
    if (width != 4 || (address - base_) % 4 != 0) Misuse(p_, "semaphore word accessed " + std::to_string(width) + " bytes wide at " + Hex(address));
  }
  Platform &p_;
  uint64_t base_;
  bool hostFlag_ = false, pspFlag_, turnWritten_ = false, hostHolds_ = false;
  uint32_t turn_ = 0;
  uint64_t pollsLeft_;
};

// Whether the host may touch the flash right now.
struct FlashOwnership {
  Platform &p;
  const SmiControl &smi;
  const PspSemaphore *psp;  // null: no PSP base, nothing to hold
  void Check(const std::string &what) const {
    if (psp != nullptr && !psp->HostHolds()) Misuse(p, what + " while the host does not hold the PSP flash semaphore");
    if (!smi.SmisBlocked()) Misuse(p, what + " while SMIs are not blocked");
  }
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

// An SPI NOR part: the bytes it clocks out for one command.
class SpiNorPart {
 public:
  explicit SpiNorPart(const SpiPartSpec &spec) : spec_(spec), sfdp_(spec.sfdp ? *spec.sfdp : BuiltInSfdpImage()) {}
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
      const size_t address = (size_t{tx[0]} << 16) | (size_t{tx[1]} << 8) | tx[2];
      for (size_t i = 0; i < rx; ++i) out[i] = address + i < sfdp_.size() ? sfdp_[address + i] : 0xFF;
    }
    return out;
  }

 private:
  static constexpr uint8_t kReadSfdp = 0x5A;
  const SpiPartSpec &spec_;
  std::vector<uint8_t> sfdp_;
};

class SpiController : public MmioDevice {
 public:
  SpiController(Platform &p, SpiNorPart &part, const FlashOwnership &own, unsigned busyPolls)
      : p_(p), part_(part), own_(own), busyPolls_(busyPolls) {}

  uint64_t Read(uint64_t address, unsigned width) override {
    const uint64_t off = address - kSpiBase;
    if (off == kControl && width == 4) {
      uint32_t v = opcode_;
      if (busyLeft_ > 0) {
        --busyLeft_;
        v |= kBusy;
      }
      return v;
    }
    if (width != 1) {
      Misuse(p_, "SPI register " + Hex(off) + " read " + std::to_string(width) + " bytes wide");
      return 0;
    }
    switch (off) {
      case kControl:
        return opcode_;
      case kFifoData:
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
    if (off == kControl && (width == 4 || width == 1)) {
      if (busyLeft_ > 0) Misuse(p_, "SPI_CONTROL written while the controller is busy");
      opcode_ = static_cast<uint8_t>(value);
      if (width == 1) return;
      if (value & kFifoPointerClear) fifoPointer_ = 0;
      if (value & kExecute) Execute();
      return;
    }
    if (width != 1) {
      Misuse(p_, "SPI register " + Hex(off) + " written " + std::to_string(width) + " bytes wide");
      return;
    }
    const uint8_t v = static_cast<uint8_t>(value);
    switch (off) {
      case kFifoData:
        if (fifoPointer_ >= kFifoSize) {
          Misuse(p_, "SPI FIFO overrun: write past its 68 bytes");
          return;
        }
        fifo_[fifoPointer_++] = v;
        return;
      case kExtIndex:
        extIndex_ = v;
        return;
      case kExtData:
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
  void Execute() {
    size_t tx = ext_[kTxCountIndex], rx = ext_[kRxCountIndex];
    own_.Check("SPI command " + Hex(opcode_, 2) + " started");
    if (tx + rx > kFifoSize) {
      Misuse(p_, "SPI command with " + std::to_string(tx) + " bytes out and " + std::to_string(rx) +
                     " in: more than the 68-byte FIFO holds");
      tx = std::min(tx, kFifoSize);
      rx = kFifoSize - tx;
    }
    std::vector<uint8_t> out(fifo_, fifo_ + tx);
    std::vector<uint8_t> in = part_.Transfer(p_, opcode_, out, rx);
    std::copy(in.begin(), in.end(), fifo_ + tx);
    p_.spiFlash.transactions.push_back({opcode_, std::move(out), std::move(in)});
    busyLeft_ = busyPolls_;
  }

  static constexpr uint64_t kControl = 0x00, kFifoData = 0x0C, kFifoPointer = 0x0D, kExtIndex = 0x1E,
                            kExtData = 0x1F, kFifoReadPointer = 0x4E;
  static constexpr uint32_t kExecute = 0x10000, kFifoPointerClear = 0x100000, kBusy = 0x80010000;
  static constexpr uint8_t kTxCountIndex = 5, kRxCountIndex = 6;

  Platform &p_;
  SpiNorPart &part_;
  const FlashOwnership &own_;
  unsigned busyPolls_;
  unsigned busyLeft_ = 0;
  uint8_t opcode_ = 0;
  uint8_t fifo_[kFifoSize]{};
  uint8_t fifoPointer_ = 0;
  uint8_t extIndex_ = 0;
  uint8_t ext_[256]{};
};

// A parallel flash part: erased contents in read mode, its ID word in ID mode.
class ParallelFlash : public MmioDevice {
 public:
  ParallelFlash(Platform &p, const ParallelPartSpec &spec, const FlashOwnership &own) : p_(p), spec_(spec), own_(own) {}
  uint64_t Read(uint64_t address, unsigned width) override {
    own_.Check("parallel flash read at " + Hex(address));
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
    own_.Check("parallel flash write at " + Hex(address));
    if (width != 1) Misuse(p_, "parallel flash command written " + std::to_string(width) + " bytes wide");
    const uint64_t off = address - spec_.base;
    const uint8_t v = static_cast<uint8_t>(value);
    if (spec_.unlock) {
      if (v == 0xF0) {
        idMode_ = false;
        step_ = 0;
      } else if (step_ == 0 && v == 0xAA && off == spec_.commandOffsetA) {
        step_ = 1;
      } else if (step_ == 1 && v == 0x55 && off == spec_.commandOffsetB) {
        step_ = 2;
      } else if (step_ == 2 && v == 0x90 && off == spec_.commandOffsetA) {
        idMode_ = true;
        step_ = 0;
      } else {
        Misuse(p_, "parallel flash: " + Hex(v, 2) + " at " + Hex(address) + " is not the next byte of a command");
        step_ = 0;
      }
    } else if (v == 0x90) {
      idMode_ = true;
    } else if (v == 0xFF) {
      idMode_ = false;
    } else {
      Misuse(p_, "parallel flash: " + Hex(v, 2) + " at " + Hex(address) + " is no command this part knows");
    }
  }
  const char *RegisterName(uint64_t) const override { return "parallel flash"; }

 private:
  Platform &p_;
  const ParallelPartSpec &spec_;
  const FlashOwnership &own_;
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
  const uint32_t signature = f.cpuSignature;
  p.bus.cpuid[0x80000001] = [signature](CPUID_REGISTERS &r) {
    r.Eax = signature;
    r.Ebx = r.Ecx = r.Edx = 0;
  };

  auto &smi = p.Make<SmiControl>(p, f.smiControl);
  p.bus.MapMmio(kFchSmiControl, 4, &smi, "FCH SMI control");
  auto &smn = p.Make<SmnPair>(p, PspBaseRegister(signature), f.psp.smnValue);
  p.bus.MapMmio(kSmnIndex, 8, &smn, "SMN index/data");
  PspSemaphore *psp = nullptr;
  if (const uint64_t base = f.psp.smnValue & 0xFFF00000) {
    psp = &p.Make<PspSemaphore>(p, base + kSemaphoreOffset, f.psp.holdPolls);
    p.bus.MapMmio(base + kSemaphoreOffset, 12, psp, "PSP flash semaphore");
  }
  auto &own = p.Make<FlashOwnership>(FlashOwnership{p, smi, psp});

  auto &part = p.Make<SpiNorPart>(f.spi);
  auto &spi = p.Make<SpiController>(p, part, own, f.spi.busyPolls);
  p.bus.MapMmio(kSpiBase, kSpiWindow, &spi, "FCH SPI controller");
  if (f.parallel) {
    auto &parallel = p.Make<ParallelFlash>(p, *f.parallel, own);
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
