// The PSP as the other party of the flash semaphore (Peterson's algorithm, PSP side),
// and the hold on the flash that the semaphore and the SMI control make together.
#include <algorithm>

#include "Host/Platform/Platform.h"
#include "Host/Platform/Registers.h"
#include "Host/Report/Status.h"
#include "Host/SpiFlash/Devices.h"
#include "Host/SpiFlash/FlashHold.h"
#include "Host/SpiFlash/Record.h"

namespace sim {

void Misuse(Platform &p, MisuseId device, const std::string &text) {
  auto &seen = p.Part<SpiFlashRecord>().misuse;
  if (std::find(seen.begin(), seen.end(), text) != seen.end()) return;
  p.Flag(device, {}, text);
  seen.push_back(text);
}

void FlashHold::Update() {
  if (Held() != wasHeld_ && p_.timeline) {
    if (Held()) {
      p_.timeline->BeginDevice("flash hold", "the host holds the flash");
    } else {
      p_.timeline->EndDevice("flash hold");
    }
  }
  if (Held() && !wasHeld_) ++generation_;
  wasHeld_ = Held();
}

void FlashHold::SemaphoreTaken() {
  semaphoreHeld_ = true;
  Update();
}

void FlashHold::SemaphoreReleased() {
  if (smiBlocked_) Misuse(p_, MisuseId::FlashHoldOrder, "host released the PSP flash semaphore with SMIs still blocked: SMIs are restored first");
  semaphoreHeld_ = false;
  Update();
}

void FlashHold::SmiBlocked() {
  if (semaphore_ && !semaphoreHeld_) Misuse(p_, MisuseId::FlashHoldOrder, "SMIs blocked before the host held the PSP flash semaphore: the semaphore is taken first");
  smiBlocked_ = true;
  Update();
}

void FlashHold::SmiRestored() {
  smiBlocked_ = false;
  Update();
}

void FlashHold::Check(const std::string &what) const {
  if (semaphore_ && !semaphoreHeld_) Misuse(p_, MisuseId::FlashOutsideHold, what + " while the host does not hold the PSP flash semaphore");
  if (!smiBlocked_) Misuse(p_, MisuseId::FlashOutsideHold, what + " while SMIs are not blocked");
}

namespace {

constexpr uint64_t kSemaphoreOffset = 0x1055C;  // from the PSP base: host flag, PSP flag, turn
constexpr uint64_t kHostFlag = 0, kPspFlag = 4, kTurn = 8;
constexpr uint32_t kHostTurn = 0, kPspTurn = 1;

// Words only; a misaligned access reaches the turn as the decoder sees it, and is
// flagged (no width is right there).
constexpr RegisterTable<4> kSemaphoreRegisters{{
    {kHostFlag, "PSP_FLASH_SEMAPHORE_HOST_FLAG", kDword, Access::ReadWrite},
    {kPspFlag, "PSP_FLASH_SEMAPHORE_PSP_FLAG", kDword, Access::Read},
    {kTurn, "PSP_FLASH_SEMAPHORE_TURN", kDword, Access::ReadWrite},
    {kElsewhere, "PSP_FLASH_SEMAPHORE_TURN", kNoWidth, Access::ReadWrite},
}};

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
        Misuse(p_, MisuseId::PspSemaphore, "host flag of the PSP flash semaphore still raised when " + p_.memory.Phase() +
                       " returned: the PSP cannot take the flash again");
      }
    });
  }
  uint64_t Read(uint64_t address, unsigned width) override {
    const Decoded d = Decode(address, width, Access::Read);
    switch (d.row->offset) {
      case kHostFlag:
        return hostFlag_ ? 1 : 0;
      case kPspFlag:
        ++p_.Part<SpiFlashRecord>().pspFlagPolls;
        if (!hostFlag_ || !turnGiven_) Misuse(p_, MisuseId::PspSemaphore, "PSP flag read before the host raised its flag and gave the turn");
        // The host's polling loop, while the PSP holds the flash.
        if (pspFlag_ && !waitShown_ && p_.timeline) {
          p_.timeline->BeginDevice("PSP", "the host waits: the PSP holds the flash");
          waitShown_ = true;
        }
        if (pspFlag_ && --pollsLeft_ == 0) {
          pspFlag_ = false;  // the PSP is done with the flash
          if (p_.timeline) p_.timeline->EndDevice("PSP");
        }
        if (!pspFlag_) Enter();
        return pspFlag_ ? 1 : 0;
      default:
        if (turn_ != kPspTurn) Enter();
        return turn_;
    }
  }
  void Write(uint64_t address, unsigned width, uint64_t value) override {
    const Decoded d = Decode(address, width, Access::Write);
    if (!d.accessAllowed) {
      Misuse(p_, MisuseId::PspSemaphore, "host wrote the PSP's own flag");
      return;
    }
    if (d.row->offset == kHostFlag) return WriteHostFlag(value);
    if (!hostFlag_) Misuse(p_, MisuseId::PspSemaphore, "semaphore turn written before the host flag");
    if (value != kPspTurn) {
      Misuse(p_, MisuseId::PspSemaphore, "host wrote " + Hex(value) + " to the semaphore turn: asking for the flash, the host gives the turn to the PSP (1)");
    }
    turn_ = static_cast<uint32_t>(value);
    turnGiven_ = hostFlag_ && value == kPspTurn;
  }
  const char *RegisterName(uint64_t address) const override { return kSemaphoreRegisters.Name(address - base_); }

 private:
  Decoded Decode(uint64_t address, unsigned width, Access access) {
    const Decoded d = kSemaphoreRegisters.Decode(address - base_, width, access);
    if (!d.widthAllowed) Misuse(p_, MisuseId::PspSemaphore, "semaphore word accessed " + std::to_string(width) + " bytes wide at " + Hex(address));
    return d;
  }
  void WriteHostFlag(uint64_t value) {
    if (value != 0 && value != 1) Misuse(p_, MisuseId::PspSemaphore, "host flag written " + Hex(value));
    if (value == 1) {
      if (hostHolds_) Misuse(p_, MisuseId::PspSemaphore, "host raised its semaphore flag again while it held the flash: an acquire without a release");
      hostFlag_ = true;
      return;
    }
    if (!hostHolds_) Misuse(p_, MisuseId::PspSemaphore, "host released a flash semaphore it did not hold");
    const bool held = hostHolds_;
    hostFlag_ = hostHolds_ = turnGiven_ = false;
    if (held) hold_.SemaphoreReleased();
  }
  // The host has seen what lets it in.
  void Enter() {
    if (hostHolds_ || !hostFlag_ || !turnGiven_) return;
    hostHolds_ = true;
    hold_.SemaphoreTaken();
  }
  Platform &p_;
  FlashHold &hold_;
  uint64_t base_;
  bool hostFlag_ = false, pspFlag_ = false, turnGiven_ = false, hostHolds_ = false, waitShown_ = false;
  uint32_t turn_ = kHostTurn;
  uint64_t pollsLeft_;
};

}  // namespace

void MapPspSemaphore(Platform &p, FlashHold &hold, uint64_t pspBase, uint64_t holdPolls) {
  auto &psp = p.Make<PspSemaphore>(p, hold, pspBase + kSemaphoreOffset, holdPolls);
  p.bus.MapMmio(pspBase + kSemaphoreOffset, 12, &psp, "PSP flash semaphore");
}

}  // namespace sim
