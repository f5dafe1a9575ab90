// One Query of instance 0 and the Response that gives the block back per iteration, on
// a booted platform rebuilt now and then, untimed, so its trace stays small. measure
// sees the simulation before and after each pair.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>

#include "Host/Display/GraphicsDriver.h"
#include "Host/Platform/Simulation.h"

namespace bench {

template <typename Measure>
void QueryResponsePairs(benchmark::State &state, const sim::Scenario &scenario, unsigned rebuildEvery,
                        Measure &&measure) {
  std::unique_ptr<sim::Simulation> sim;
  EFI_HANDLE controller = nullptr;
  unsigned pairs = 0;
  for (auto _ : state) {
    if (!sim || ++pairs == rebuildEvery) {
      state.PauseTiming();
      sim.reset();
      sim = std::make_unique<sim::Simulation>(scenario);
      sim->Start();
      controller = sim->platform().Part<sim::DisplayState>().controllers.front().handle;
      pairs = 0;
      state.ResumeTiming();
    }
    measure(*sim, [&] {
      sim::QueryRecord q = sim::Query(*sim, controller, 0, "igpu");
      sim::Respond(*sim, q);
    });
  }
}

}  // namespace bench
