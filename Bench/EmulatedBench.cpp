// What the shipped image costs under the emulator: the wall time of one boot of the
// default platform, and the figures that are the same on every machine — instructions
// the image executed for that boot and for one Query/Response pair, and the deepest
// its stack went — each against its budget.
#include <benchmark/benchmark.h>

#include "Host/Platform/Simulation.h"
#include "Host/Emulator/Emulator.h"
#include "QueryResponsePairs.h"

namespace {

constexpr uint64_t kBootInstructionBudget = 30'000;
constexpr uint64_t kPairInstructionBudget = 1'000;

const sim::Emulator &EmulatorOf(const sim::Simulation &s) { return *dynamic_cast<const sim::Emulator *>(s.crossing()); }

sim::Scenario Shipped() {
  sim::Scenario s = sim::DefaultScenario();
  s.image = DXE_EFI_DIR "/DisplayConfigDxe.efi";
  return s;
}

void EmulatedDefaultBoot(benchmark::State &state) {
  const sim::Scenario scenario = Shipped();
  uint64_t instructions = 0, stack = 0;
  for (auto _ : state) {
    sim::BootRun run = sim::RunBoot(scenario);
    instructions = EmulatorOf(*run.sim).Instructions();
    stack = EmulatorOf(*run.sim).DeepestStack();
  }
  state.counters["instructions"] = static_cast<double>(instructions);
  state.counters["instruction_budget"] = static_cast<double>(kBootInstructionBudget);
  state.counters["stack_bytes"] = static_cast<double>(stack);
  state.counters["stack_budget"] = static_cast<double>(sim::kStackBudget);
  if (instructions > kBootInstructionBudget) state.SkipWithError("the boot runs past its instruction budget");
  if (stack > sim::kStackBudget) state.SkipWithError("the image's stack goes past its budget");
}
BENCHMARK(EmulatedDefaultBoot)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// One Query of instance 0 and the Response that gives the block back, after start-up.
void EmulatedQueryResponsePair(benchmark::State &state) {
  uint64_t perPair = 0;
  bench::QueryResponsePairs(state, Shipped(), 256, [&](sim::Simulation &sim, auto pair) {
    const uint64_t before = EmulatorOf(sim).Instructions();
    pair();
    perPair = EmulatorOf(sim).Instructions() - before;
  });
  state.counters["instructions"] = static_cast<double>(perPair);
  state.counters["instruction_budget"] = static_cast<double>(kPairInstructionBudget);
  if (perPair > kPairInstructionBudget) state.SkipWithError("the pair runs past its instruction budget");
}
BENCHMARK(EmulatedQueryResponsePair)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
