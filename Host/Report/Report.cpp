#include "Host/Report/Report.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "Host/Platform/Areas.h"
#include "Host/Platform/Faults.h"
#include "Host/Report/Status.h"

namespace sim {
namespace {

// The areas that report, by their place in the report.
std::vector<const PlatformArea *> Sections() {
  std::vector<const PlatformArea *> out;
  for (size_t i = 0; i < AreaCount(); ++i) {
    if (Areas()[i].text != nullptr) out.push_back(&Areas()[i]);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PlatformArea *a, const PlatformArea *b) { return a->reportPlace < b->reportPlace; });
  return out;
}

}  // namespace

nlohmann::json PointerJson(const void *p) {
  return p ? nlohmann::json(Hex(reinterpret_cast<uint64_t>(p))) : nlohmann::json(nullptr);
}

std::string AddressText(const Simulation &sim, uint64_t address) { return AddressText(sim.platform(), address); }

std::string AddressText(const Platform &p, uint64_t address) {
  return p.InDriverImage(address) ? Hex(kReportedImageBase + (address - p.driverBase)) : Hex(address);
}

int ExitCode(const BootRun &run) {
  if (run.sim->abort) return run.sim->abort->outcome == Outcome::Halted ? 4 : 3;
  if (run.sim->entryStatus && EFI_ERROR(*run.sim->entryStatus)) return kExitEntryFailed;
  const Platform &p = run.sim->platform();
  if (!UnfiredFaults(p).empty() || !UnappliedTampers(p).empty()) return kExitUnfiredFault;
  for (const Misuse &m : p.misuse) {
    if (m.allowedBecause == nullptr) return kExitMisuse;
  }
  return 0;
}

nlohmann::json ReportJson(const BootRun &run, bool withTrace) {
  nlohmann::json j;
  for (const PlatformArea *a : Sections()) a->json(run, j);
  if (withTrace) {
    const Trace &t = run.sim->platform().trace;
    nlohmann::json trace = nlohmann::json::array();
    // The step a kept trace marked last, until the phase changes.
    std::string step;
    for (const TraceEvent &e : t.Events()) {
      if (e.kind == TraceKind::Note && e.text.rfind("phase ", 0) == 0) step.clear();
      if (e.kind == TraceKind::Note && IsStepLabel(e.text)) step = e.text;
      trace.push_back(Trace::Json(e, step));
    }
    j["trace"] = trace;
    j["trace_dropped"] = {{"count", t.Dropped()}, {"after", t.HeadSize()}};
  }
  return j;
}

void ReportText(const BootRun &run, bool withTrace, std::ostream &out) {
  // In start-up order, what went wrong last.
  for (const PlatformArea *a : Sections()) {
    a->text(run, out);
    out << "\n";
  }
  ProblemsText(run, out);
  if (withTrace) {
    const Trace &t = run.sim->platform().trace;
    out << "\nTrace:\n";
    size_t i = 0;
    for (const TraceEvent &e : t.Events()) {
      if (i++ == t.HeadSize() && t.Dropped() != 0) out << "  ... " << t.Dropped() << " entries dropped ...\n";
      out << "  " << Trace::Format(e) << "\n";
    }
  }
}

}  // namespace sim
