// One ordered record of everything the driver does under simulation: firmware calls,
// hardware accesses, allocations. Events are stored compactly and formatted on demand.
//
// The record is bounded: it keeps the first `head` and the last `tail` events and
// counts the ones dropped in between. Without --trace only a short tail is kept, for
// the hang report. What the judges need (misuse, strays, the calls) is kept elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sim {

enum class TraceKind : uint8_t {
  Call,       // firmware service call: name, a = which call of that service, status, text = caller
  Io,         // port access: a = port, b = value, c = width | write flag
  Mmio,       // memory-mapped access, same fields
  Msr,        // a = index, b = value
  Cpuid,      // a = leaf, b = sub-leaf
  Alloc,      // a = address, b = size, c = memory type
  Free,       // a = address
  Fault,      // something the driver did that the platform refuses: text
  Note,       // the simulator's own marks (phases, events): text
};

inline constexpr uint64_t kTraceWrite = 0x100;

struct TraceEvent {
  TraceEvent() = default;
  TraceEvent(TraceKind k, const char *n, uint64_t a_ = 0, uint64_t b_ = 0, uint64_t c_ = 0, uint64_t s = 0,
             std::string t = {})
      : kind(k), name(n), a(a_), b(b_), c(c_), status(s), text(std::move(t)) {}
  TraceKind kind = TraceKind::Note;
  const char *name = "";  // static text: service, register or device name
  uint64_t a = 0, b = 0, c = 0;
  uint64_t status = 0;
  std::string text;  // Fault and Note: the text; Call: the calling driver function
  // Call: the arguments as the service read them, decoded; kept only on a full trace.
  std::vector<std::pair<const char *, std::string>> args;
};

// How much of a boot the trace keeps.
struct TraceBound {
  size_t head, tail;
};
// With --trace (and for tests): about 90 MB at most.
inline constexpr TraceBound kFullTrace{500'000, 500'000};
// Without: the last accesses, for the hang report.
inline constexpr TraceBound kTailTrace{0, 64};

class Trace {
 public:
  explicit Trace(TraceBound bound = kFullTrace) : bound_(bound) {}

  // The event's sequence number: its place among every event added.
  uint64_t Add(TraceEvent e);
  void Note(std::string text) { Add({TraceKind::Note, "", 0, 0, 0, 0, std::move(text)}); }
  void Fault(std::string text) { Add({TraceKind::Fault, "", 0, 0, 0, 0, std::move(text)}); }
  // Sets the status of event `sequence` if it is still kept.
  void SetStatus(uint64_t sequence, uint64_t status);
  // Whether the arguments of calls are worth decoding: only a full trace shows them.
  bool KeepsArguments() const { return bound_.head == kFullTrace.head; }
  void SetArgs(uint64_t sequence, std::vector<std::pair<const char *, std::string>> args);

  uint64_t Added() const { return added_; }
  uint64_t Dropped() const { return added_ - head_.size() - ring_.size(); }
  // Where the dropped events were: before the kept event of this index.
  size_t HeadSize() const { return head_.size(); }

  // The kept events in order: the head, then the tail.
  class View {
   public:
    explicit View(const Trace &t) : t_(t) {}
    size_t size() const { return t_.head_.size() + t_.ring_.size(); }
    bool empty() const { return size() == 0; }
    const TraceEvent &operator[](size_t i) const {
      if (i < t_.head_.size()) return t_.head_[i];
      return t_.ring_[(t_.ringStart_ + i - t_.head_.size()) % t_.ring_.size()];
    }
    struct Iterator {
      const View *v;
      size_t i;
      const TraceEvent &operator*() const { return (*v)[i]; }
      const TraceEvent *operator->() const { return &(*v)[i]; }
      Iterator &operator++() {
        ++i;
        return *this;
      }
      bool operator!=(const Iterator &o) const { return i != o.i; }
      bool operator==(const Iterator &o) const { return i == o.i; }
    };
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, size()}; }

   private:
    const Trace &t_;
  };
  View Events() const { return View(*this); }

  // Sees every event as it is added (the timeline), whatever the trace keeps.
  std::function<void(const TraceEvent &)> observer;

  static std::string Format(const TraceEvent &e);
  // The event as an object: its kind, its fields decoded, the image entry's step it
  // happened in (when known) and its line as text.
  static nlohmann::json Json(const TraceEvent &e, const std::string &step);

 private:
  TraceEvent *Kept(uint64_t sequence);
  TraceBound bound_;
  std::vector<TraceEvent> head_;
  std::vector<TraceEvent> ring_;  // the tail, oldest at ringStart_ once full
  size_t ringStart_ = 0;
  uint64_t added_ = 0;
};

}  // namespace sim
