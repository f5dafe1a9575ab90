// The boot as a timeline in the Trace Event Format (the JSON that Perfetto's UI and
// chrome://tracing open). Recorded apart from the trace, only when asked for, so that
// it sees every call and access however the trace is bounded.
//
// Tracks: the driver's firmware calls, nested as they were on the stack (start-up, the
// queries and responses, and the notifications the driver's code runs in); one track
// per boot event and one per notification function. Instants mark hardware accesses,
// injected faults, misuse flagged and halts.
//
// It holds at most kMaxEvents events (a hung boot makes millions of accesses): past
// that, new slices and instants are counted as dropped, and the slices already open
// still end, so the file stays whole.
//
// The clock is the same on every run: 1 us per firmware call, per return and per
// hardware access or instant, plus the simulated TSC's time (what PAUSE lets pass).
// Under the emulator it is the instructions the shipped image executed, one per us.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sim {

struct TraceEvent;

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
  struct Open {
    int tid;  // -1: dropped, its end too
    std::string name;
  };
  uint64_t Now();
  int Track(const std::string &name);
  // Compact: a hung boot holds kMaxEvents of these.
  struct Event {
    char ph;  // 'B', 'E', 'i', 'M'
    int tid;
    uint64_t ts;
    const char *category;
    std::string name;
    std::string args;  // a JSON object's text, or empty
  };
  void Begin(int tid, const std::string &name, const char *category, const nlohmann::json &args);
  void End(const nlohmann::json &args);
  // The track calls and accesses go to: the driver's.
  static constexpr int kDriverTrack = 1;

  const uint64_t &tsc_;
  uint64_t tscHz_;
  uint64_t steps_ = 0;
  std::function<uint64_t()> instructions_;
  std::map<std::string, int> tracks_;
  std::vector<Open> open_;
  size_t phaseDepth_ = 0;
  size_t dropped_ = 0;
  std::vector<Event> events_;
};

}  // namespace sim
