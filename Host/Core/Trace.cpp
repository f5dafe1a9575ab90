#include "Host/Core/Trace.h"

#include <cstdio>

#include "Host/Core/Status.h"

namespace sim {

std::string Trace::Format(const TraceEvent &e) {
  char buf[160];
  const bool write = (e.c & kTraceWrite) != 0;
  const unsigned width = static_cast<unsigned>(e.c & 0xFF);
  switch (e.kind) {
    case TraceKind::Call:
      std::snprintf(buf, sizeof buf, "call  %s #%llu -> %s", e.name, static_cast<unsigned long long>(e.a),
                    StatusName(e.status).c_str());
      return buf;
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

}  // namespace sim
