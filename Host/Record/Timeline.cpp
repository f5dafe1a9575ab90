#include "Host/Record/Timeline.h"

#include <dlfcn.h>

#include <algorithm>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "Host/Report/Status.h"
#include "Host/Record/Steps.h"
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
  if (instructions_) return last_ = std::max(last_, instructions_());
  ++steps_;
  const uint64_t micros = tscHz_ == 0 ? 0 : static_cast<uint64_t>(static_cast<long double>(tsc_) * 1e6L / tscHz_);
  return last_ = steps_ + micros;
}

int Timeline::Track(const std::string &name) {
  auto it = tracks_.find(name);
  if (it != tracks_.end()) return it->second;
  const int tid = static_cast<int>(tracks_.size()) + kDriverTrack;
  tracks_.emplace(name, tid);
  events_.push_back({'M', tid, 0, 0, "", "thread_name", nlohmann::json{{"name", name}}.dump()});
  events_.push_back({'M', tid, 0, 0, "", "thread_sort_index", nlohmann::json{{"sort_index", tid}}.dump()});
  return tid;
}

// A slice begun now, still open; kNone when the file is full.
size_t Timeline::Add(int tid, const std::string &name, const char *category, const nlohmann::json &args) {
  if (events_.size() >= kMaxEvents) {
    ++dropped_;
    return kNone;
  }
  events_.push_back({'X', tid, Now(), kStillOpen, category, name, args.is_null() ? std::string() : args.dump()});
  return events_.size() - 1;
}

// The slice ends now; what is known only at its end joins its args.
void Timeline::Finish(size_t event, const nlohmann::json &args) {
  if (event == kNone) return;
  Event &e = events_[event];
  e.dur = Now() - e.ts;
  if (args.is_null()) return;
  const std::string more = args.dump();
  e.args = e.args.empty() ? more : e.args.substr(0, e.args.size() - 1) + "," + more.substr(1);
}

void Timeline::Begin(int tid, const std::string &name, const char *category, const nlohmann::json &args) {
  open_.push_back({Add(tid, name, category, args)});
}

void Timeline::End(const nlohmann::json &args) {
  if (open_.empty()) return;
  const Open o = open_.back();
  open_.pop_back();
  Finish(o.event, args);
}

void Timeline::BeginPhase(const std::string &phase) {
  phaseDepth_ = open_.size();
  if (phase.rfind("event ", 0) == 0) {
    Begin(Track("boot event " + phase.substr(6)), phase.substr(6), "boot event", nullptr);
  } else {
    Begin(kDriverTrack, phase, "phase", nullptr);
  }
}

// A crash, hang or halt leaves calls open: they end with the phase, as its step does.
void Timeline::EndPhase(const std::string &outcome) {
  Step({});
  while (open_.size() > phaseDepth_ + 1) End({{"status", "(did not return: " + outcome + ")"}});
  if (open_.size() == phaseDepth_ + 1) End({{"outcome", outcome}});
}

void Timeline::Step(const std::string &label) {
  Finish(step_, nullptr);
  step_ = label.empty() ? kNone : Add(Track("entry steps"), label, "step", nullptr);
  if (label.empty()) stepNow_ = nullptr;
}

// A step that makes no firmware call shows only by the steps around it: the sequences
// run in order, so it ran between them, taking no call's time.
void Timeline::StepOf(const std::vector<std::string> &callers) {
  const EntryStep *now = StepOfCallers(callers, stepNow_);
  if (now == stepNow_ || now == nullptr) return;
  const bool sameSequence = stepNow_ != nullptr && stepNow_->kind == now->kind;
  for (const EntryStep &s : EntrySteps()) {
    if (s.kind != now->kind || s.number >= now->number || (sameSequence && s.number <= stepNow_->number)) continue;
    Step(StepLabel(s));
    if (step_ != kNone) events_[step_].args = R"({"firmware_calls":0})";
  }
  Step(StepLabel(*now));
  stepNow_ = now;
}

void Timeline::BeginDevice(const std::string &device, const std::string &name, const nlohmann::json &args) {
  const int tid = Track(device);
  auto [it, added] = deviceOpen_.emplace(tid, kNone);
  Finish(it->second, nullptr);
  it->second = Add(tid, name, "device", args);
}

void Timeline::BeginDevice(const std::string &device, const std::string &name) { BeginDevice(device, name, nullptr); }

void Timeline::EndDevice(const std::string &device) {
  const auto track = tracks_.find(device);
  if (track == tracks_.end()) return;
  auto it = deviceOpen_.find(track->second);
  if (it == deviceOpen_.end()) return;
  Finish(it->second, nullptr);
  it->second = kNone;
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
  events_.push_back({'i', kDriverTrack, Now(), 0, category, name, {}});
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
    if (e.ph == 'X') out << ",\"dur\":" << (e.dur == kStillOpen ? last_ - e.ts : e.dur);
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
