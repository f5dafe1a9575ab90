// A parallel flash part in memory space, in unlock or direct ID mode.
#include "Host/Platform/Platform.h"
#include "Host/Platform/Registers.h"
#include "Host/Report/Status.h"
#include "Host/SpiFlash/Devices.h"
#include "Host/SpiFlash/FlashHold.h"
#include "Host/SpiFlash/Scenario.h"

namespace sim {
namespace {

// The array reads at any width anywhere; a command is one byte, at any address.
constexpr RegisterTable<2> kParallelRegisters{{
    {kElsewhere, "parallel flash", kAnyWidth, Access::Read},
    {kElsewhere, "parallel flash", kByte, Access::Write},
}};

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
    const uint64_t off = address - spec_.base;
    if (!kParallelRegisters.Decode(off, width, Access::Write).widthAllowed) {
      Misuse(p_, MisuseId::ParallelFlash, "parallel flash command written " + std::to_string(width) + " bytes wide");
    }
    const uint8_t v = static_cast<uint8_t>(value);
    if (spec_.unlock) {
      UnlockCommand(address, off, v);
    } else {
      DirectCommand(address, v);
    }
  }
  const char *RegisterName(uint64_t address) const override { return kParallelRegisters.Name(address - spec_.base); }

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
      Misuse(p_, MisuseId::ParallelFlash, "parallel flash: " + Hex(v, 2) + " at " + Hex(address) + " after the unlock starts " +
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
        Misuse(p_, MisuseId::ParallelFlash, "parallel flash: " + Hex(v, 2) + " at " + Hex(address) + " sets up a program, erase or lock of the part");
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

}  // namespace

void MapParallelFlash(Platform &p, const ParallelPartSpec &spec, const FlashHold &hold) {
  auto &parallel = p.Make<ParallelFlash>(p, spec, hold);
  p.bus.MapMmio(spec.base, spec.size, &parallel, "parallel flash");
}

}  // namespace sim
