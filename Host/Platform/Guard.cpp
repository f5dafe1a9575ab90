#include "Host/Platform/Guard.h"

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <sys/time.h>
#include <ucontext.h>

#include <utility>

#include "Host/Report/Status.h"
#include "Host/Memory/Walls.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace sim {
namespace {

struct GuardFrame {
  sigjmp_buf jump;
  RunResult result;
  GuardFrame *outer;
};

GuardFrame *gFrame = nullptr;
uint64_t gWorkAtLastTick = 0;
bool gHandlersInstalled = false;
alignas(16) unsigned char gAltStack[64 * 1024];

// The address the driver's code faulted on. Under AddressSanitizer the instrumented
// code reads an address's shadow byte before the address itself: a fault there, on an
// address whose shadow is not mapped, is the address's own.
uint64_t DriverAddress(uint64_t address) {
#if defined(__SANITIZE_ADDRESS__)
  static const auto [scale, offset] = [] {
    size_t s = 0, o = 0;
    __asan_get_shadow_mapping(&s, &o);
    return std::make_pair(uint64_t{s}, uint64_t{o});
  }();
  constexpr uint64_t kLastUserAddress = 0x7FFFFFFFFFFFULL;
  if (address >= offset && address - offset <= kLastUserAddress >> scale) return (address - offset) << scale;
#endif
  return address;
}

void OnSignal(int signal, siginfo_t *info, void *context) {
  // A wall only lowers page rights: a page with none at all (unmapped, or a guard
  // marker) is never its doing.
  // The trap flag runs one instruction of a page the read watch opened.
  constexpr greg_t kTrapFlag = 0x100;
  if (signal == SIGSEGV && info->si_code == SEGV_ACCERR) {
    mcontext_t &m = static_cast<ucontext_t *>(context)->uc_mcontext;
    const bool write = (m.gregs[REG_ERR] & 2) != 0;
    bool step = false;
    if (WallFault(reinterpret_cast<uint64_t>(info->si_addr), write, static_cast<uint64_t>(m.gregs[REG_RIP]), &step)) {
      if (step) m.gregs[REG_EFL] |= kTrapFlag;
      return;
    }
  }
  if (signal == SIGTRAP && WatchStepped()) {
    static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
    return;
  }
  if (gFrame == nullptr) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  RunResult &r = gFrame->result;
  r.interruptedAt = static_cast<uint64_t>(static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP]);
  if (signal == SIGALRM) {
    // Calls or accesses since the last tick: the driver is working, whatever the time.
    if (gDriverWork != gWorkAtLastTick) {
      gWorkAtLastTick = gDriverWork;
      return;
    }
    r.outcome = Outcome::Hung;
    r.detail = "watchdog: the driver ran a whole period without a firmware call or hardware access";
  } else {
    r.outcome = Outcome::Crashed;
    r.faultAddress = DriverAddress(reinterpret_cast<uint64_t>(info->si_addr));
    r.detail = std::string(signal == SIGSEGV ? "segmentation fault"
                           : signal == SIGBUS ? "bus error"
                           : signal == SIGFPE ? "arithmetic fault (division by zero?)"
                           : signal == SIGTRAP ? "breakpoint trap"
                                              : "illegal instruction") +
               " at address " + Hex(r.faultAddress);
  }
  // The stack as the stop left it, to be named once back in the simulator.
  r.frameCount = backtrace(r.frames, RunResult::kFrames);
  siglongjmp(gFrame->jump, 1);
}

void InstallHandlers() {
  if (gHandlersInstalled) return;
  (void)DriverAddress(0);  // learnt now, never first in a signal handler
  // The first backtrace loads the unwinder, which a signal handler must not do.
  void *warm[1];
  (void)backtrace(warm, 1);
  stack_t ss{};
  ss.ss_sp = gAltStack;
  ss.ss_size = sizeof gAltStack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = OnSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGALRM, SIGTRAP}) sigaction(s, &sa, nullptr);
  gHandlersInstalled = true;
}

void SetWatchdog(unsigned seconds) {
  itimerval t{};
  t.it_value.tv_sec = seconds;
  t.it_interval.tv_sec = seconds;
  gWorkAtLastTick = gDriverWork;
  setitimer(ITIMER_REAL, &t, nullptr);
}

}  // namespace

volatile uint64_t gDriverWork = 0;

const char *OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::Completed:
      return "completed";
    case Outcome::Crashed:
      return "crashed";
    case Outcome::Hung:
      return "hung";
    case Outcome::Halted:
      return "halted";
  }
  return "?";
}

bool InGuardedRun() { return gFrame != nullptr; }

RunResult RunGuarded(const std::function<void()> &body, unsigned watchdogSeconds) {
  InstallHandlers();
  GuardFrame frame;
  frame.outer = gFrame;
  // The handlers run with SA_NODEFER and an empty mask: there is no signal mask to restore.
  if (sigsetjmp(frame.jump, 0) == 0) {
    gFrame = &frame;
    if (watchdogSeconds != 0 && frame.outer == nullptr) SetWatchdog(watchdogSeconds);
    body();
  }
  if (frame.outer == nullptr) SetWatchdog(0);
  gFrame = frame.outer;
  return frame.result;
}

[[noreturn]] void AbortRun(Outcome outcome, std::string detail) {
  if (gFrame == nullptr) {
    std::fprintf(stderr, "dxe-sim: %s outside a guarded run: %s\n", OutcomeName(outcome), detail.c_str());
    std::abort();
  }
  gFrame->result.frameCount = backtrace(gFrame->result.frames, RunResult::kFrames);
  gFrame->result.outcome = outcome;
  gFrame->result.detail = std::move(detail);
  siglongjmp(gFrame->jump, 1);
}

}  // namespace sim
