// What a boot costs in the simulator: a full boot of the default platform, one
// Query/Response pair of the graphics driver, and the fault sweep of the default
// platform. The sizes of DisplayConfigDxe.efi and its sections are printed beside them.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string_view>

#include "Host/SpiFlash/SfdpProbe.h"
#include "Host/Sweep/Sweep.h"
#include "ImageSize.h"
#include "QueryResponsePairs.h"
#include "ScalingTable.h"

namespace {

// A fresh driver instance, start-up, the graphics driver's queries, the boot events.
void FullDefaultBoot(benchmark::State &state) {
  const sim::Scenario scenario = sim::DefaultScenario();
  for (auto _ : state) {
    sim::BootRun run = sim::RunBoot(scenario);
    benchmark::DoNotOptimize(run.leaks.data());
  }
}
BENCHMARK(FullDefaultBoot)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

// One Query of instance 0 and the Response that gives the block back, on a booted platform.
void QueryResponsePair(benchmark::State &state) {
  bench::QueryResponsePairs(state, sim::DefaultScenario(), 1024, [](sim::Simulation &, auto pair) { pair(); });
}
BENCHMARK(QueryResponsePair)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void DefaultSweep(benchmark::State &state) {
  const sim::Scenario scenario = sim::DefaultScenario();
  size_t cases = 0;
  for (auto _ : state) cases = sim::RunSweep(scenario).cases.size();
  state.counters["calls"] = static_cast<double>(cases);
}
BENCHMARK(DefaultSweep)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// `dxe-sim sweep --pairs` on the default platform: target under 2 s on one core.
void DefaultPairSweep(benchmark::State &state) {
  const sim::Scenario scenario = sim::DefaultScenario();
  size_t boots = 0, failed = 0;
  for (auto _ : state) {
    const sim::SweepResult r = sim::RunSweep(scenario, true);
    boots = r.cases.size();
    failed = r.Failed();
  }
  state.counters["cases"] = static_cast<double>(boots);
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(DefaultPairSweep)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

// What `dxe-sim sfdp` does with an image: the driver's identification against it and the
// readable report.
void SfdpCommandOnAnImage(benchmark::State &state) {
  std::ifstream in(DXE_SOURCE_DIR "/Examples/sfdp-16mib.bin", std::ios::binary);
  const std::vector<uint8_t> sfdp{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (sfdp.empty()) {
    state.SkipWithError("Examples/sfdp-16mib.bin not found");
    return;
  }
  for (auto _ : state) {
    const sim::SfdpProbe probe = sim::ProbeSfdp(sfdp);
    std::ostringstream out;
    sim::SfdpProbeText(probe, sfdp, out);
    benchmark::DoNotOptimize(out.str().size());
  }
}
BENCHMARK(SfdpCommandOnAnImage)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv) {
  // --scaling=TEXT: only the scaling rows whose dimension contains TEXT, nothing else.
  if (argc == 2 && std::string_view(argv[1]).starts_with("--scaling=")) {
    bench::PrintScalingTable(std::string(argv[1] + 10));
    return 0;
  }
  // With a filter, only the benchmarks it names: no memory figure, no scaling table.
  bool filtered = false;
  for (int i = 1; i < argc; ++i) filtered |= std::string_view(argv[i]).starts_with("--benchmark_filter");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Both build settings ship as images, so both must fit the target.
  for (const char *image : {"DisplayConfigDxe.efi", "DisplayConfigDxe-PolicyOverrideOff.efi"}) {
    bench::AddImageSizeContext(DXE_EFI_DIR, image);
  }
  if (!filtered) bench::PrintPspHoldMemory();
  if (!filtered) bench::PrintAttackSweeps();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!filtered) bench::PrintScalingTable();
  return 0;
}
