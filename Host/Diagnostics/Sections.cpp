// Scenario sections of the processor timing and the debug services: P-states and TSC,
// a published TSC table, the debug print protocol.
#include "Host/Diagnostics/Scenario.h"
#include "Host/Platform/Areas.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Scenario/ScenarioReader.h"

namespace sim {
namespace {

void LoadCpuTiming(ScenarioReader &r, DiagnosticsSpec &d) {
  if (ScenarioSection sec = r.Section("cpu")) {
    sec.Int("pstate", d.currentPstate, 0, 7);
    sec.Int("tsc_hz", d.tscHz, 1, INT64_MAX);
  }
  const ScenarioTables pstates = r.Sections("cpu.pstates");
  if (pstates.empty()) return;
  if (pstates.size() > 8) pstates.Fail("a processor has at most 8 P-state definitions");
  d.pstates.clear();
  for (size_t i = 0; i < pstates.size(); ++i) {
    ScenarioSection sec = pstates[i];
    PstateSpec p;
    const auto fid = sec.Int("fid", 0, 0xFF);
    const auto did = sec.Int("did", 0, 0x3F);
    if (!fid || !did) sec.Fail("a P-state definition needs fid (0..0xFF) and did (0..0x3F)");
    p.fid = static_cast<uint8_t>(*fid);
    p.did = static_cast<uint8_t>(*did);
    d.pstates.push_back(p);
  }
}

void LoadTsc(ScenarioReader &r, DiagnosticsSpec &d) {
  ScenarioSection sec = r.Section("tsc");
  if (!sec) return;
  sec.Int("table", d.tscTable, 0, INT64_MAX);
}

void LoadDebug(ScenarioReader &r, DiagnosticsSpec &d) {
  ScenarioSection sec = r.Section("debug");
  if (!sec) return;
  sec.Bool("print_protocol", d.debugPrintProtocol);
}

}  // namespace

void LoadDiagnosticsSections(ScenarioReader &r, Scenario &s) {
  DiagnosticsSpec &d = s.Part<DiagnosticsSpec>();
  LoadCpuTiming(r, d);
  LoadTsc(r, d);
  LoadDebug(r, d);
}

}  // namespace sim
