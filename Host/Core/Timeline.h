// The boot as a timeline in the Trace Event Format (the JSON that Perfetto's UI and
// chrome://tracing open). Recorded apart from the trace, only when asked for, so that
// it sees every call and access however the trace is bounded.
//
// Tracks: the driver's firmware calls, nested as they were on the stack (start-up, the
// queries and responses, and the notifications the driver's code runs in); one track
// per boot event and one per notification function. Instants mark hardware accesses,
// injected faults, misuse flagged and halts.
//
// The clock is the same on every run: 1 us per firmware call, per return and per
// hardware access or instant, plus the simulated TSC's time (what PAUSE lets pass).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct TraceEvent;

class Timeline {
 public:
  Timeline(const uint64_t &tsc, uint64_t tscHz);

  // A phase of the boot: "start-up", "query igpu instance 0", "event ExitBootServices".
  void BeginPhase(const std::string &phase);
  void EndPhase(const std::string &outcome);
  void BeginCall(const char *service, uint32_t n);
  void EndCall(uint64_t status);
  // A notification function the firmware runs (event notify or SMM protocol notify).
  void BeginNotification(const void *function);
  void EndNotification();
  void Instant(const std::string &category, const std::string &name);
  // Hardware accesses and faults as the trace records them.
  void Observe(const TraceEvent &e);

  nlohmann::json Json() const;

 private:
  struct Open {
    int tid;
    std::string name;
  };
  uint64_t Now();
  int Track(const std::string &name);
  void Begin(int tid, const std::string &name, const std::string &category, nlohmann::json args);
  void End(nlohmann::json args);
  // The track calls and accesses go to: the driver's.
  static constexpr int kDriverTrack = 1;

  const uint64_t &tsc_;
  uint64_t tscHz_;
  uint64_t steps_ = 0;
  std::map<std::string, int> tracks_;
  std::vector<Open> open_;
  size_t phaseDepth_ = 0;
  std::vector<nlohmann::json> events_;
};

}  // namespace sim
