// Runs driver code so that a crash, a hang or a final halt ends that run, not the
// simulator: fault signals and a real-time watchdog bring control back here.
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
};

// Watchdog in real seconds for one run; 0 turns it off.
RunResult RunGuarded(const std::function<void()> &body, unsigned watchdogSeconds = 20);

// Ends the current guarded run. Called from the bus and device models.
[[noreturn]] void AbortRun(Outcome outcome, std::string detail);

bool InGuardedRun();

// Called by AbortRun before it ends the run, while the driver's frames are still on
// the stack (not for signals).
void SetAbortObserver(void (*observer)());

}  // namespace sim
