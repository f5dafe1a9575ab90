// Who holds the flash as the hardware around it sees it, shared by the devices that
// check it: the PSP semaphore and the SMI control change it, the controller and the
// parallel part ask it.
#pragma once

#include <cstdint>
#include <string>

#include "Host/Platform/Misuse.h"

namespace sim {

class Platform;

// One entry per distinct problem: a loop repeating a mistake shows it once. Each device
// is its own check; the text names the register.
void Misuse(Platform &p, MisuseId device, const std::string &text);

// The host's side of the PSP semaphore (where there is a PSP) and SMIs blocked in the
// FCH. The holds nest: the semaphore is taken first and given back last.
class FlashHold {
 public:
  FlashHold(Platform &p, bool semaphore) : p_(p), semaphore_(semaphore) {}

  void SemaphoreTaken();
  void SemaphoreReleased();
  void SmiBlocked();
  void SmiRestored();

  bool Held() const { return (!semaphore_ || semaphoreHeld_) && smiBlocked_; }
  // Counts the holds begun; the PSP may have used the controller before each.
  uint64_t Generation() const { return generation_; }
  void Check(const std::string &what) const;

 private:
  void Update();
  Platform &p_;
  bool semaphore_;
  bool semaphoreHeld_ = false, smiBlocked_ = false, wasHeld_ = false;
  uint64_t generation_ = 0;
};

}  // namespace sim
