// One ordered record of everything the driver does under simulation: firmware calls,
// hardware accesses, allocations. Events are stored compactly and formatted on demand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  TraceEvent(TraceKind k, const char *n, uint64_t a_ = 0, uint64_t b_ = 0, uint64_t c_ = 0, uint64_t s = 0,
             std::string t = {})
      : kind(k), name(n), a(a_), b(b_), c(c_), status(s), text(std::move(t)) {}
  TraceKind kind;
  const char *name;  // static text: service, register or device name
  uint64_t a, b, c;
  uint64_t status;
  std::string text;  // Fault and Note: the text; Call: the calling driver function
};

class Trace {
 public:
  void Add(TraceEvent e) { events_.push_back(std::move(e)); }
  void Note(std::string text) { events_.push_back({TraceKind::Note, "", 0, 0, 0, 0, std::move(text)}); }
  void Fault(std::string text) { events_.push_back({TraceKind::Fault, "", 0, 0, 0, 0, std::move(text)}); }
  const std::vector<TraceEvent> &Events() const { return events_; }
  TraceEvent &At(size_t index) { return events_[index]; }
  static std::string Format(const TraceEvent &e);

 private:
  std::vector<TraceEvent> events_;
};

}  // namespace sim
