// The boot as a timeline in the Trace Event Format (the JSON that Perfetto's UI and
// chrome://tracing open). Recorded apart from the trace, only when asked for, so that
// it sees every call and access however the trace is bounded.
//
// Every slice is a complete event ("X"), named by what it is (a call by its service,
// with the call's number and status in its args), so that viewers group them by name.
// Tracks: the driver's firmware calls, nested as they were on the stack (start-up, the
// queries and responses, and the notifications the driver's code runs in); the image
// entry's steps and the finalisers; one track per boot event, per notification function
// and per device (an SPI command from its start until the driver reads the controller
// idle, the flash holds). Instants mark hardware accesses, injected faults, misuse
// flagged and halts.
//
// It holds at most kMaxEvents events (a hung boot makes millions of accesses): past
// that, new slices and instants are counted as dropped, and the slices already open
// still end, so the file stays whole.
//
// The clock is the same on every run: 1 us per firmware call, per return and per
// hardware access or instant, plus the simulated TSC's time (what PAUSE lets pass).
// Under the emulator it is the instructions the shipped image executed, one per us.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sim {

struct TraceEvent;
struct EntryStep;

class Timeline {
 public:
  Timeline(const uint64_t &tsc, uint64_t tscHz);
  // From now on the clock is instructions(), which never runs back.
  void CountInstructions(std::function<uint64_t()> instructions);

  // A phase of the boot: "start-up", "query igpu instance 0", "event ExitBootServices".
  void BeginPhase(const std::string &phase);
  void EndPhase(const std::string &outcome);
  void BeginCall(const char *service, uint32_t n);
  void EndCall(uint64_t status);
  // A notification function the firmware runs (event notify or SMM protocol notify).
  void BeginNotification(const void *function);
  void EndNotification();
  // The image entry's step now running ("start-up step 3 InitializeDebugMask"), on the
  // steps track until the next step or the phase's end.
  void Step(const std::string &label);
  // The same, learnt from the driver functions on the stack of a call.
  void StepOf(const std::vector<std::string> &callers);
  // A device's own work on the device's track; a slice begun there ends at EndDevice,
  // or when the next begins.
  void BeginDevice(const std::string &device, const std::string &name, const nlohmann::json &args);
  void BeginDevice(const std::string &device, const std::string &name);
  void EndDevice(const std::string &device);
  // kept: recorded past the limit too (how the boot ended)
  void Instant(const char *category, const std::string &name, bool kept = false);
  // Hardware accesses and faults as the trace records them.
  void Observe(const TraceEvent &e);

  // The Trace Event Format file, written as it is read: a hung boot's is large.
  void Write(std::ostream &out) const;
  nlohmann::json Json() const;
  static constexpr size_t kMaxEvents = 200'000;
  size_t Dropped() const { return dropped_; }

 private:
  static constexpr size_t kNone = SIZE_MAX;  // no event: dropped, or nothing open
  struct Open {
    size_t event;  // kNone: dropped, its end too
  };
  uint64_t Now();
  int Track(const std::string &name);
  // Compact: a hung boot holds kMaxEvents of these.
  static constexpr uint64_t kStillOpen = UINT64_MAX;  // a slice's duration until it ends
  struct Event {
    char ph;  // 'X', 'i', 'M'
    int tid;
    uint64_t ts;
    uint64_t dur;
    const char *category;
    std::string name;
    std::string args;  // a JSON object's text, or empty
  };
  size_t Add(int tid, const std::string &name, const char *category, const nlohmann::json &args);
  void Finish(size_t event, const nlohmann::json &args);
  void Begin(int tid, const std::string &name, const char *category, const nlohmann::json &args);
  void End(const nlohmann::json &args);
  // The track calls and accesses go to: the driver's.
  static constexpr int kDriverTrack = 1;

  const uint64_t &tsc_;
  uint64_t tscHz_;
  uint64_t steps_ = 0;
  uint64_t last_ = 0;  // the latest time handed out: where a slice still open ends
  std::function<uint64_t()> instructions_;
  std::map<std::string, int> tracks_;
  std::vector<Open> open_;
  size_t phaseDepth_ = 0;
  size_t step_ = kNone;
  const EntryStep *stepNow_ = nullptr;
  std::map<int, size_t> deviceOpen_;  // by track
  size_t dropped_ = 0;
  std::vector<Event> events_;
};

}  // namespace sim
