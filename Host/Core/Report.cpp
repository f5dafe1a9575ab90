#include "Host/Core/Report.h"

#include "Host/Core/Status.h"

namespace sim {
namespace {

struct Section {
  JsonSection json;
  TextSection text;
};
// In start-up order, what went wrong last.
constexpr Section kSections[] = {
    {CoreJson, CoreText},
    {DiagnosticsJson, DiagnosticsText},
    {S3Json, S3Text},
    {FlashJson, FlashText},
    {SpiFlashJson, SpiFlashText},
    {NoJson, ProblemsText},
};

}  // namespace

std::string DisplayIdName(uint32_t id) {
  if (id == 0) return "none";
  // The mask leaves bits 8-11 (the kind) and 0-3 (the index) free: 0x80010302 passes, has kind 3
  // and gives "external digital 2". An unlisted kind falls through to plain hex.
  if ((id & 0xFFFFF0F0U) == 0x80010000U) {
    const unsigned index = id & 0xF;
    switch ((id >> 8) & 0xF) {
      case 4:
        return "internal panel " + std::to_string(index);
      case 3:
        return "external digital " + std::to_string(index);
      case 1:
        return "CRT " + std::to_string(index);
      default:
        break;
    }
  }
  return Hex(id, 8);
}

int ExitCode(const BootRun &run) {
  if (!run.sim->abort) return 0;
  return run.sim->abort->outcome == Outcome::Halted ? 4 : 3;
}

nlohmann::json ReportJson(const BootRun &run, bool withTrace) {
  nlohmann::json j;
  for (const Section &s : kSections) s.json(run, j);
  if (withTrace) {
    nlohmann::json trace = nlohmann::json::array();
    for (const TraceEvent &e : run.sim->platform().trace.Events()) trace.push_back(Trace::Format(e));
    j["trace"] = trace;
  }
  return j;
}

void NoJson(const BootRun &, nlohmann::json &) {}

void ReportText(const BootRun &run, bool withTrace, std::ostream &out) {
  for (size_t i = 0; i < std::size(kSections); ++i) {
    if (i != 0) out << "\n";
    kSections[i].text(run, out);
  }
  if (withTrace) {
    out << "\nTrace:\n";
    for (const TraceEvent &e : run.sim->platform().trace.Events()) out << "  " << Trace::Format(e) << "\n";
  }
}

}  // namespace sim
