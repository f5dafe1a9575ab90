// The one place where the platform calls driver code: the image entry, event
// notifications, the members of protocols the driver installed. In the host build the
// call is direct; with the shipped image loaded, the platform's crossing runs the
// image's code in the CPU emulator instead, with the arguments placed as the UEFI x64
// calling convention places them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Host/Platform/PassedIn.h"
#include "Host/Platform/Platform.h"

namespace sim {

// The firmware stack a driver that is not linked in runs on; what it used is checked
// against kStackBudget.
constexpr uint64_t kFirmwareStackSize = 128 * 1024;
constexpr uint64_t kStackBudget = 8 * 1024;

// How a call crosses into a driver that is not linked into the simulator.
class DriverCrossing {
 public:
  virtual ~DriverCrossing() = default;
  // Runs the driver function at address with the arguments given, as words; gives RAX.
  // reach[i] is how many bytes at argument i the driver may use for the call (0: none,
  // or nothing it does not hold already), with kReachReadOnly set for a const object.
  virtual uint64_t Call(uint64_t address, const uint64_t *args, const uint64_t *reach, size_t count) = 0;
  // A guarded run ended without the driver returning: the emulator's state is void.
  virtual void Abandon() = 0;
  // The driver functions on the image's stack right now, innermost first.
  virtual std::vector<std::string> Callers() const = 0;
  // Instructions the driver executed so far in this boot.
  virtual uint64_t Instructions() const = 0;
  // The deepest the driver's stack went in this boot, in bytes.
  virtual uint64_t DeepestStack() const = 0;
  // The driver function holding address, as the image names it.
  virtual std::string NameOf(uint64_t address) const = 0;
};

class DriverImage;

// The shipped image at path, loaded once per process (Host/Emulator); throws
// std::runtime_error naming the problem when it cannot be loaded.
DriverImage &ShippedImage(const std::string &path);
// The crossing for an image that is not linked in; null for the host build's images.
std::unique_ptr<DriverCrossing> MakeCrossing(Platform &platform, DriverImage &image);

template <typename T>
uint64_t ToWord(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uint64_t>(value);
  } else {
    return static_cast<uint64_t>(value);
  }
}

template <typename T>
T FromWord(uint64_t word) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(word);
  } else {
    return static_cast<T>(word);
  }
}

inline constexpr uint64_t kReachReadOnly = 1ULL << 63;

// What a pointer parameter gives the callee: its object (a VOID * gives nothing it does
// not already hold: its own context or data).
template <typename P>
constexpr uint64_t ReachOf() {
  if constexpr (std::is_pointer_v<P> && !std::is_void_v<std::remove_pointer_t<P>>) {
    return sizeof(std::remove_pointer_t<P>) | (std::is_const_v<std::remove_pointer_t<P>> ? kReachReadOnly : 0);
  } else {
    return 0;
  }
}

template <typename R, typename... P, size_t... I>
R CallWithWords(R(EFIAPI *fn)(P...), const uint64_t *words, std::index_sequence<I...>) {
  return fn(FromWord<P>(words[I])...);
}

// A call that does not return (a crash, a hang, a halt) ends the guarded run it is in:
// nothing after it in the run's body runs, and the run's result says so. A peer uses a
// call's status and out-parameters only from a run that completed. callback names what
// the caller calls ("EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL.Query"), for the
// report of a run that stopped inside it; the image entry has none.
template <typename R, typename... P, typename... A>
R CallDriver(const DriverCallback &callback, R(EFIAPI *fn)(P...), A... args) {
  static_assert(sizeof...(P) == sizeof...(A), "one argument per parameter");
  if (gPlatform == nullptr) return fn(args...);
  // A run that ends inside keeps the entry, and resets the walls: nothing is popped then.
  struct InProgress {
    explicit InProgress(const DriverCallback &callback, uint64_t function) {
      gPlatform->driverCalls.push_back({callback, function});
    }
    ~InProgress() { gPlatform->driverCalls.pop_back(); }
  } inProgress(callback, reinterpret_cast<uint64_t>(fn));
  uint64_t words[] = {ToWord(static_cast<P>(args))...};
  constexpr uint64_t reach[] = {ReachOf<P>()...};
  PassedIn passed(*gPlatform, reinterpret_cast<uint64_t>(fn), words, reach, sizeof...(P));
  DriverCrossing *crossing = gPlatform->crossing;
  if (crossing == nullptr) {
    struct Running {
      explicit Running(uint64_t function) { gPlatform->walls.Push(true, function); }
      ~Running() { gPlatform->walls.Pop(); }
    } running(reinterpret_cast<uint64_t>(fn));
    if constexpr (std::is_void_v<R>) {
      CallWithWords(fn, words, std::index_sequence_for<P...>{});
      passed.Back();
      return;
    } else {
      const R result = CallWithWords(fn, words, std::index_sequence_for<P...>{});
      passed.Back();
      return result;
    }
  }
  const uint64_t result = crossing->Call(reinterpret_cast<uint64_t>(fn), words, reach, sizeof...(P));
  passed.Back();
  if constexpr (std::is_void_v<R>) {
    (void)result;
  } else if constexpr (std::is_same_v<R, BOOLEAN>) {
    return static_cast<BOOLEAN>(result & 0xFF);
  } else {
    return FromWord<R>(result);
  }
}

// The image entry, and a call the simulator makes for its report: nothing to name.
template <typename R, typename... P, typename... A>
R CallDriver(R(EFIAPI *fn)(P...), A... args) {
  return CallDriver(DriverCallback(nullptr), fn, args...);
}

// A DXE component of the platform (the graphics driver, a DXE event's dispatch, a
// peer) calls driver code: in SMM that code lies in SMRAM (Platform::JudgeDxeCall) and
// runs outside SMM for the call, which Simulation::Run ends if the call does not return.
template <typename R, typename... P, typename... A>
R CallDriverFromDxe(const DriverCallback &callback, R(EFIAPI *fn)(P...), A... args) {
  struct Outside {
    bool counted;
    ~Outside() {
      if (counted) --gPlatform->dxeCalls;
    }
  } outside{gPlatform != nullptr && gPlatform->JudgeDxeCall(reinterpret_cast<uint64_t>(fn), callback)};
  if (outside.counted) ++gPlatform->dxeCalls;
  return CallDriver(callback, fn, args...);
}

}  // namespace sim
