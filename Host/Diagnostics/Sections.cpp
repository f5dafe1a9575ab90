// Scenario sections of the processor timing and the debug services: P-states and TSC,
// a published TSC table, the debug print protocol.
#include "Host/Platform/Areas.h"
#include "Host/Scenario/ScenarioReader.h"
#include "Host/Report/Status.h"

namespace sim {
namespace {

void LoadCpuTiming(ScenarioReader &r, Scenario &s) {
  if (const toml::table *t = r.Table("cpu")) {
    if (auto v = r.Int(*t, "cpu", "pstate", 0, 7)) s.diag.currentPstate = static_cast<uint8_t>(*v);
    if (auto v = r.Int(*t, "cpu", "tsc_hz", 1, INT64_MAX)) s.diag.tscHz = static_cast<uint64_t>(*v);
  }
  const auto pstates = r.TableArray("cpu.pstates");
  if (pstates.empty()) return;
  if (pstates.size() > 8) r.Fail("cpu.pstates", "a processor has at most 8 P-state definitions");
  s.diag.pstates.clear();
  for (size_t i = 0; i < pstates.size(); ++i) {
    const std::string path = "cpu.pstates[" + std::to_string(i) + "]";
    PstateSpec p;
    const auto fid = r.Int(*pstates[i], path, "fid", 0, 0xFF);
    const auto did = r.Int(*pstates[i], path, "did", 0, 0x3F);
    if (!fid || !did) r.Fail(path, "a P-state definition needs fid (0..0xFF) and did (0..0x3F)");
    p.fid = static_cast<uint8_t>(*fid);
    p.did = static_cast<uint8_t>(*did);
    s.diag.pstates.push_back(p);
  }
}

void LoadTsc(ScenarioReader &r, Scenario &s) {
  const toml::table *t = r.Table("tsc");
  if (t == nullptr) return;
  if (auto v = r.Int(*t, "tsc", "table", 0, INT64_MAX)) s.diag.tscTable = static_cast<uint64_t>(*v);
}

void LoadDebug(ScenarioReader &r, Scenario &s) {
  const toml::table *t = r.Table("debug");
  if (t == nullptr) return;
  if (auto v = r.Bool(*t, "debug", "print_protocol")) s.diag.debugPrintProtocol = *v;
}

}  // namespace

void LoadDiagnosticsSections(ScenarioReader &r, Scenario &s) {
  LoadCpuTiming(r, s);
  LoadTsc(r, s);
  LoadDebug(r, s);
}

}  // namespace sim
