// The FCH SMI control register at 0xFED80298, and the SMN index/data pair that gives
// the PSP's register base.
#include "Host/Platform/Platform.h"
#include "Host/Platform/Registers.h"
#include "Host/Report/Status.h"
#include "Host/SpiFlash/Devices.h"
#include "Host/SpiFlash/FlashHold.h"
#include "Host/SpiFlash/Record.h"

namespace sim {
namespace {

constexpr uint64_t kFchSmiControl = 0xFED80298;
constexpr uint32_t kSmiDisable = 0x80000000;

// The FCH decodes the whole dword as the one register.
constexpr RegisterTable<2> kSmiRegisters{{
    {0, "FCH_SMI_CONTROL", kDword, Access::ReadWrite},
    {kElsewhere, "FCH_SMI_CONTROL", kDword, Access::ReadWrite},
}};

// The FCH SMI control register. The write that sets the disable bit begins a hold and
// leaves the other bits as they were; the next write ends it and must put back the
// value found before it.
class SmiControl : public MmioDevice {
 public:
  SmiControl(Platform &p, FlashHold &hold, uint32_t value) : p_(p), hold_(hold), value_(value) {
    p.phaseEndChecks.push_back([this] {
      if (open_) Misuse(p_, MisuseId::FchSmiControl, "SMIs still blocked (FCH_SMI_CONTROL " + Hex(value_, 8) + ") when " + p_.memory.Phase() + " returned");
    });
  }
  uint64_t Read(uint64_t address, unsigned width) override {
    if (!kSmiRegisters.Decode(address - kFchSmiControl, width, Access::Read).widthAllowed) {
      Misuse(p_, MisuseId::FchSmiControl, "FCH_SMI_CONTROL read " + std::to_string(width) + " bytes wide");
    }
    return value_;
  }
  void Write(uint64_t address, unsigned width, uint64_t value) override {
    if (!kSmiRegisters.Decode(address - kFchSmiControl, width, Access::Write).widthAllowed) {
      Misuse(p_, MisuseId::FchSmiControl, "FCH_SMI_CONTROL written " + std::to_string(width) + " bytes wide");
    }
    const uint32_t v = static_cast<uint32_t>(value);
    auto &holds = p_.Part<SpiFlashRecord>().smiHolds;
    if (open_) {
      holds.back().after = v;
      open_ = false;
      if (v != holds.back().before) {
        Misuse(p_, MisuseId::FchSmiControl, "FCH_SMI_CONTROL set to " + Hex(v, 8) + " after the flash hold, not back to the " +
                       Hex(holds.back().before, 8) + " found before it");
      }
      hold_.SmiRestored();
    } else if (v & kSmiDisable) {
      // The hold blocks SMIs by bit 31 alone; the other bits are the platform's SMI
      // settings, which the FCH acts on at once.
      if (v != (value_ | kSmiDisable)) {
        Misuse(p_, MisuseId::FchSmiControl, "FCH_SMI_CONTROL set to " + Hex(v, 8) + " to block SMIs: the " + Hex(value_, 8) +
                       " it held with bit 31 set is " + Hex(value_ | kSmiDisable, 8) + ", the other bits are the platform's SMI settings");
      }
      holds.push_back({value_, v, std::nullopt});
      open_ = true;
      hold_.SmiBlocked();
    } else {
      // Only a flash hold blocks SMIs and restores them; anything else the register
      // takes changes the platform's SMI settings.
      Misuse(p_, MisuseId::FchSmiControl, "FCH_SMI_CONTROL written " + Hex(v, 8) + " outside a flash hold (it held " + Hex(value_, 8) + ")");
    }
    value_ = v;
  }
  const char *RegisterName(uint64_t address) const override { return kSmiRegisters.Name(address - kFchSmiControl); }

 private:
  Platform &p_;
  FlashHold &hold_;
  uint32_t value_;
  bool open_ = false;
};

constexpr uint64_t kSmnIndex = 0xF80000B8;

// Data is what the index selects; the platform takes no SMN writes from the driver.
// Past the index, the pair decodes everything as data.
constexpr RegisterTable<3> kSmnRegisters{{
    {0, "SMN_INDEX", kDword, Access::ReadWrite},
    {4, "SMN_DATA", kDword, Access::Read},
    {kElsewhere, "SMN_DATA", kDword, Access::Read},
}};

// The SMN index/data pair in bus 0 device 0's configuration space.
class SmnPair : public MmioDevice {
 public:
  SmnPair(Platform &p, uint32_t pspBaseRegister, uint32_t value) : p_(p), pspBaseRegister_(pspBaseRegister), value_(value) {}
  uint64_t Read(uint64_t address, unsigned width) override {
    const Decoded d = kSmnRegisters.Decode(address - kSmnIndex, width, Access::Read);
    if (!d.widthAllowed) Misuse(p_, MisuseId::SmnRegister, "SMN register read " + std::to_string(width) + " bytes wide");
    if (d.row->offset == 0) return index_;
    if (index_ != pspBaseRegister_) {
      Misuse(p_, MisuseId::SmnRegister, "SMN read at " + Hex(index_) + ": this processor's PSP base register is at " + Hex(pspBaseRegister_));
      return 0;
    }
    return value_;
  }
  void Write(uint64_t address, unsigned width, uint64_t value) override {
    const Decoded d = kSmnRegisters.Decode(address - kSmnIndex, width, Access::Write);
    if (!d.widthAllowed) Misuse(p_, MisuseId::SmnRegister, "SMN register written " + std::to_string(width) + " bytes wide");
    if (d.accessAllowed) {
      index_ = static_cast<uint32_t>(value);
    } else {
      Misuse(p_, MisuseId::SmnRegister, "write to SMN data at " + Hex(index_));
    }
  }
  const char *RegisterName(uint64_t address) const override { return kSmnRegisters.Name(address - kSmnIndex); }

 private:
  Platform &p_;
  uint32_t pspBaseRegister_, value_, index_ = 0;
};

}  // namespace

void MapSmiControl(Platform &p, FlashHold &hold, uint32_t value) {
  auto &smi = p.Make<SmiControl>(p, hold, value);
  p.bus.MapMmio(kFchSmiControl, 4, &smi, "FCH SMI control");
}

void MapSmnPair(Platform &p, uint32_t pspBaseRegister, uint32_t value) {
  auto &smn = p.Make<SmnPair>(p, pspBaseRegister, value);
  p.bus.MapMmio(kSmnIndex, 8, &smn, "SMN index/data");
}

}  // namespace sim
