#include "Host/Record/Trace.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "Host/Report/Status.h"

namespace sim {

uint64_t Trace::Add(TraceEvent e) {
  if (observer) observer(e);
  const uint64_t sequence = added_++;
  if (head_.size() < bound_.head) {
    head_.push_back(std::move(e));
  } else if (ring_.size() < bound_.tail) {
    ring_.push_back(std::move(e));
  } else if (bound_.tail != 0) {
    ring_[ringStart_] = std::move(e);
    ringStart_ = (ringStart_ + 1) % ring_.size();
  }
  return sequence;
}

TraceEvent *Trace::Kept(uint64_t sequence) {
  if (sequence < head_.size()) return &head_[sequence];
  const uint64_t firstKept = added_ - ring_.size();
  if (sequence >= firstKept && sequence < added_) return &ring_[(ringStart_ + (sequence - firstKept)) % ring_.size()];
  return nullptr;
}

void Trace::SetStatus(uint64_t sequence, uint64_t status) {
  if (TraceEvent *e = Kept(sequence)) e->status = status;
}

void Trace::SetArgs(uint64_t sequence, std::vector<std::pair<const char *, std::string>> args) {
  if (TraceEvent *e = Kept(sequence)) e->args = std::move(args);
}

std::string Trace::Format(const TraceEvent &e) {
  char buf[160];
  const bool write = (e.c & kTraceWrite) != 0;
  const unsigned width = static_cast<unsigned>(e.c & 0xFF);
  switch (e.kind) {
    case TraceKind::Call:
      std::snprintf(buf, sizeof buf, "call  %s #%llu -> %s", e.name, static_cast<unsigned long long>(e.a),
                    StatusName(e.status).c_str());
      // What the line adds goes at its end: scripts match on its start.
      {
        std::string line = e.text.empty() ? std::string(buf) : std::string(buf) + "  from " + e.text;
        for (size_t i = 0; i < e.args.size(); ++i) {
          line += (i == 0 ? "  (" : ", ") + std::string(e.args[i].first) + " " + e.args[i].second;
        }
        return e.args.empty() ? line : line + ")";
      }
    case TraceKind::Io:
      std::snprintf(buf, sizeof buf, "io    %s port 0x%02llX %s 0x%0*llX (%u bytes)%s%s", write ? "out" : "in ",
                    static_cast<unsigned long long>(e.a), write ? "<-" : "->", static_cast<int>(width * 2),
                    static_cast<unsigned long long>(e.b), width, *e.name ? " " : "", e.name);
      return buf;
    case TraceKind::Mmio:
      std::snprintf(buf, sizeof buf, "mmio  %s 0x%08llX %s 0x%0*llX (%u bytes)%s%s", write ? "write" : "read ",
                    static_cast<unsigned long long>(e.a), write ? "<-" : "->", static_cast<int>(width * 2),
                    static_cast<unsigned long long>(e.b), width, *e.name ? " " : "", e.name);
      return buf;
    case TraceKind::Msr:
      std::snprintf(buf, sizeof buf, "msr   read 0x%08llX -> 0x%016llX", static_cast<unsigned long long>(e.a),
                    static_cast<unsigned long long>(e.b));
      return buf;
    case TraceKind::Cpuid:
      std::snprintf(buf, sizeof buf, "cpuid leaf 0x%08llX", static_cast<unsigned long long>(e.a));
      return buf;
    case TraceKind::Alloc:
      std::snprintf(buf, sizeof buf, "alloc %s 0x%llX bytes at 0x%llX (type %llu)", e.name,
                    static_cast<unsigned long long>(e.b), static_cast<unsigned long long>(e.a),
                    static_cast<unsigned long long>(e.c));
      return buf;
    case TraceKind::Free:
      std::snprintf(buf, sizeof buf, "free  %s 0x%llX", e.name, static_cast<unsigned long long>(e.a));
      return buf;
    case TraceKind::Fault:
      return "FAULT " + e.text;
    case TraceKind::Note:
      return "note  " + e.text;
  }
  return "?";
}

nlohmann::json Trace::Json(const TraceEvent &e, const std::string &step) {
  static const char *const kKinds[] = {"call", "io", "mmio", "msr", "cpuid", "alloc", "free", "fault", "note"};
  nlohmann::json j{{"kind", kKinds[static_cast<int>(e.kind)]}};
  const bool write = (e.c & kTraceWrite) != 0;
  switch (e.kind) {
    case TraceKind::Call:
      j["service"] = e.name;
      j["call"] = e.a;
      j["status"] = StatusName(e.status);
      if (!e.text.empty()) j["caller"] = e.text;
      if (!e.args.empty()) {
        nlohmann::json args = nlohmann::json::object();
        for (const auto &[name, value] : e.args) args[name] = value;
        j["args"] = args;
      }
      break;
    case TraceKind::Io:
    case TraceKind::Mmio:
      j[e.kind == TraceKind::Io ? "port" : "address"] = Hex(e.a);
      j["access"] = write ? "write" : "read";
      j["value"] = Hex(e.b);
      j["bytes"] = e.c & 0xFF;
      if (*e.name) j["register"] = e.name;
      break;
    case TraceKind::Msr:
      j["msr"] = Hex(e.a);
      j["value"] = Hex(e.b);
      break;
    case TraceKind::Cpuid:
      j["leaf"] = Hex(e.a);
      j["subleaf"] = Hex(e.b);
      break;
    case TraceKind::Alloc:
      j["what"] = e.name;
      j["address"] = Hex(e.a);
      j["size"] = e.b;
      j["memory_type"] = e.c;
      break;
    case TraceKind::Free:
      j["what"] = e.name;
      j["address"] = Hex(e.a);
      break;
    case TraceKind::Fault:
    case TraceKind::Note:
      break;
  }
  if (!step.empty()) j["step"] = step;
  j["text"] = Format(e);
  return j;
}

}  // namespace sim
