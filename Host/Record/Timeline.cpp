#include "Host/Record/Timeline.h"

#include <dlfcn.h>

#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "Host/Report/Status.h"
#include "Host/Record/Trace.h"

namespace sim {
namespace {

std::string FunctionName(const void *function) {
  Dl_info info{};
  if (dladdr(function, &info) == 0) return "notification";
  if (info.dli_sname != nullptr && info.dli_saddr == function) return info.dli_sname;
  // A function of file scope: where it lies in its image, the same on every run.
  const std::string file = info.dli_fname ? info.dli_fname : "";
  return file.substr(file.rfind('/') + 1) + "+" +
         Hex(reinterpret_cast<uint64_t>(function) - reinterpret_cast<uint64_t>(info.dli_fbase));
}

}  // namespace

Timeline::Timeline(const uint64_t &tsc, uint64_t tscHz) : tsc_(tsc), tscHz_(tscHz) { Track("driver firmware calls"); }

void Timeline::CountInstructions(std::function<uint64_t()> instructions) { instructions_ = std::move(instructions); }

uint64_t Timeline::Now() {
  if (instructions_) return instructions_();
  ++steps_;
  const uint64_t micros = tscHz_ == 0 ? 0 : static_cast<uint64_t>(static_cast<long double>(tsc_) * 1e6L / tscHz_);
  return steps_ + micros;
}

int Timeline::Track(const std::string &name) {
  auto it = tracks_.find(name);
  if (it != tracks_.end()) return it->second;
  const int tid = static_cast<int>(tracks_.size()) + kDriverTrack;
  tracks_.emplace(name, tid);
  events_.push_back({'M', tid, 0, "", "thread_name", nlohmann::json{{"name", name}}.dump()});
  events_.push_back({'M', tid, 0, "", "thread_sort_index", nlohmann::json{{"sort_index", tid}}.dump()});
  return tid;
}

void Timeline::Begin(int tid, const std::string &name, const char *category, const nlohmann::json &args) {
  if (events_.size() >= kMaxEvents) {
    ++dropped_;
    open_.push_back({-1, name});
    return;
  }
  events_.push_back({'B', tid, Now(), category, name, args.is_null() ? std::string() : args.dump()});
  open_.push_back({tid, name});
}

void Timeline::End(const nlohmann::json &args) {
  if (open_.empty()) return;
  const Open o = open_.back();
  open_.pop_back();
  if (o.tid < 0) return;
  events_.push_back({'E', o.tid, Now(), "", o.name, args.is_null() ? std::string() : args.dump()});
}

void Timeline::BeginPhase(const std::string &phase) {
  phaseDepth_ = open_.size();
  if (phase.rfind("event ", 0) == 0) {
    Begin(Track("boot event " + phase.substr(6)), phase.substr(6), "boot event", nullptr);
  } else {
    Begin(kDriverTrack, phase, "phase", nullptr);
  }
}

// A crash, hang or halt leaves calls open: they end with the phase.
void Timeline::EndPhase(const std::string &outcome) {
  while (open_.size() > phaseDepth_ + 1) End({{"status", "(did not return: " + outcome + ")"}});
  if (open_.size() == phaseDepth_ + 1) End({{"outcome", outcome}});
}

void Timeline::BeginCall(const char *service, uint32_t n) {
  Begin(kDriverTrack, service, "firmware call", {{"call", n}});
}

void Timeline::EndCall(uint64_t status) { End({{"status", StatusName(status)}}); }

// On the driver's track, where the call stack shows it, and on the function's own.
void Timeline::BeginNotification(const void *function) {
  const std::string name = FunctionName(function);
  Begin(kDriverTrack, "notify " + name, "notification", nullptr);
  Begin(Track("notify " + name), name, "notification", nullptr);
}

void Timeline::EndNotification() {
  End(nullptr);
  End(nullptr);
}

void Timeline::Instant(const char *category, const std::string &name, bool kept) {
  if (events_.size() >= kMaxEvents && !kept) {
    ++dropped_;
    return;
  }
  events_.push_back({'i', kDriverTrack, Now(), category, name, {}});
}

void Timeline::Observe(const TraceEvent &e) {
  switch (e.kind) {
    case TraceKind::Io:
    case TraceKind::Mmio:
    case TraceKind::Msr:
    case TraceKind::Cpuid:
      Instant("hardware", Trace::Format(e));
      if (e.kind == TraceKind::Io && e.a == 0xE0 && e.b == 0xDEAD && (e.c & kTraceWrite)) Instant("halt", "AssertHalt");
      return;
    case TraceKind::Fault:
      Instant("misuse", e.text);
      return;
    case TraceKind::Note:
      if (e.text.rfind("injected ", 0) == 0) Instant("fault injected", e.text);
      if (e.text.rfind("run ", 0) == 0) Instant(e.text.rfind("run halted", 0) == 0 ? "halt" : "abort", e.text.substr(4), true);
      return;
    default:
      return;
  }
}

void Timeline::Write(std::ostream &out) const {
  out << "{\"displayTimeUnit\":\"ms\",\"otherData\":"
      << nlohmann::json{{"clock", instructions_ ? "1 us per instruction the image executed"
                                                : "1 us per call, return and access, plus the simulated TSC"},
                        {"dropped_events", dropped_}}
             .dump()
      << ",\"traceEvents\":[";
  const char *separator = "\n";
  for (const Event &e : events_) {
    out << separator << "{\"ph\":\"" << e.ph << "\",\"pid\":1,\"tid\":" << e.tid << ",\"name\":" << nlohmann::json(e.name).dump();
    if (e.ph != 'M') out << ",\"ts\":" << e.ts;
    if (*e.category) out << ",\"cat\":\"" << e.category << "\"";
    if (e.ph == 'i') out << ",\"s\":\"t\"";
    if (!e.args.empty()) out << ",\"args\":" << e.args;
    out << "}";
    separator = ",\n";
  }
  out << "]}\n";
}

nlohmann::json Timeline::Json() const {
  std::ostringstream out;
  Write(out);
  return nlohmann::json::parse(out.str());
}

}  // namespace sim
