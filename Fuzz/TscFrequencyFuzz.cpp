// The TSC frequency table another driver may have published (any non-zero value: a
// table of 0 Hz is that driver's fault) and the P-state MSRs, every bit of the status
// and of the eight definitions. The frequency learnt is the table's, or the current
// definition's FID x 200 / DID rounded to 100 MHz, or 0 when that gives none; the table
// afterwards holds what the driver learnt, and the boot is clean.
#include "FuzzHarness.h"
#include "Guid/TscFrequency.h"
#include "Library/DiagnosticsLib.h"
#include "Host/Diagnostics/Scenario.h"
#include "Tests/DriverGlobals.h"

namespace {

constexpr uint32_t kPstateStatusMsr = 0xC0010063;
constexpr uint32_t kPstateDefinitionMsr0 = 0xC0010064;

uint64_t ExpectedHz(const std::map<uint32_t, uint64_t> &msrs) {
  const uint64_t definition = msrs.at(kPstateDefinitionMsr0 + static_cast<uint32_t>(msrs.at(kPstateStatusMsr) & 7));
  const uint32_t fid = definition & 0xFF, did = (definition >> 8) & 0x3F;
  if (did == 0) return 0;
  const uint32_t mhz = fid * 200 / did;
  return uint64_t{(mhz + 50) / 100 * 100} * 1'000'000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::InputReader in(data, size);
  sim::Scenario s = fuzz::QuietBoard("fuzz-tsc-frequency");
  const uint8_t steer = in.U8();
  if (steer & 1) s.Part<sim::DiagnosticsSpec>().tscTable = in.U64() | 1;
  std::map<uint32_t, uint64_t> msrs;
  msrs[kPstateStatusMsr] = (steer & 2) ? in.U64() : in.U8() & 7;
  for (uint32_t i = 0; i < 8; ++i) msrs[kPstateDefinitionMsr0 + i] = (steer & 4) ? in.U64() : in.U16();

  const sim::BootRun run = fuzz::RequireCleanBoot(s, [&](sim::Simulation &sim) {
    for (const auto &[msr, value] : msrs) sim.platform().bus.msrs[msr] = value;
  });
  const uint64_t expected = s.Part<sim::DiagnosticsSpec>().tscTable.value_or(ExpectedHz(msrs));
  const uint64_t learnt = DRIVER_VAR(run.sim->image(), mTscFrequency);
  if (learnt != expected) fuzz::Fail("TSC frequency " + std::to_string(learnt) + ", expected " + std::to_string(expected));
  const auto *table = static_cast<const uint64_t *>(run.sim->platform().FindConfigurationTable(gTscFrequencyTableGuid));
  if ((table == nullptr) != (expected == 0) || (table != nullptr && *table != expected)) {
    fuzz::Fail("the published TSC frequency table disagrees with " + std::to_string(expected));
  }
  return 0;
}
