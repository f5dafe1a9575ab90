// Runs driver code so that a crash, a hang or a final halt ends that run, not the
// simulator: fault signals and a watchdog bring control back here. The watchdog
// measures the driver's own time: it calls a run hung only when a whole period passed
// without the driver making one firmware call or hardware access.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace sim {

enum class Outcome { Completed, Crashed, Hung, Halted };

const char *OutcomeName(Outcome o);

struct RunResult {
  Outcome outcome = Outcome::Completed;
  std::string detail;
  uint64_t faultAddress = 0;
  // The instruction a fault or the watchdog interrupted: the simulator's or the driver's.
  uint64_t interruptedAt = 0;
  // The return addresses on the stack when the run stopped, innermost first.
  static constexpr int kFrames = 48;
  void *frames[kFrames] = {};
  int frameCount = 0;
};

// Watchdog period in real seconds for one run; 0 turns it off.
RunResult RunGuarded(const std::function<void()> &body, unsigned watchdogSeconds = 20);

// Counted by every firmware call and hardware access: the watchdog's sign of progress.
extern volatile uint64_t gDriverWork;
inline void NoteDriverWork() { gDriverWork = gDriverWork + 1; }

// Ends the current guarded run. Called from the bus and device models.
[[noreturn]] void AbortRun(Outcome outcome, std::string detail);

bool InGuardedRun();

}  // namespace sim
