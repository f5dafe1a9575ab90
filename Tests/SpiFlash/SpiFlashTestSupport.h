// Shared by the SPI flash suites: a simulation on a scenario, driver calls run as
// guarded phases, and what the SPI bus and the trace show.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Host/Platform/Simulation.h"
#include "Host/SpiFlash/PartView.h"
#include "Host/SpiFlash/Record.h"
#include "Library/SpiFlashLib.h"

namespace spitest {

inline sim::Scenario FlashScenario(const std::string &toml = "") { return sim::LoadScenarioText(toml, "test"); }

// A simulation whose driver code the test calls itself, without the image entry.
struct Bench {
  explicit Bench(sim::Scenario s) : sim(std::make_unique<sim::Simulation>(std::move(s))) {}
  sim::DriverImage &image() { return sim->image(); }
  sim::Platform &platform() { return sim->platform(); }
  const sim::SpiFlashRecord &record() { return sim->platform().Part<sim::SpiFlashRecord>(); }
  // Runs body and fails the test if the run did not complete.
  template <typename F>
  void Run(F &&body) {
    const sim::RunResult r = sim->Run("test", body);
    ASSERT_EQ(r.outcome, sim::Outcome::Completed) << r.detail;
  }
  std::unique_ptr<sim::Simulation> sim;
};

// MMIO accesses inside [base, base + size) and port-80 reads, from trace index from.
struct Access {
  bool io;
  bool write;
  uint64_t address;
  uint64_t value;
  unsigned width;
  bool operator==(const Access &) const = default;
};
inline std::vector<Access> Accesses(const sim::Platform &p, uint64_t base, uint64_t size, size_t from = 0) {
  std::vector<Access> out;
  const auto &events = p.trace.Events();
  for (size_t i = from; i < events.size(); ++i) {
    const sim::TraceEvent &e = events[i];
    const bool write = (e.c & sim::kTraceWrite) != 0;
    const unsigned width = static_cast<unsigned>(e.c & 0xFF);
    if (e.kind == sim::TraceKind::Mmio && e.a >= base && e.a - base < size) {
      out.push_back({false, write, e.a, e.b, width});
    } else if (e.kind == sim::TraceKind::Io && e.a == 0x80 && !write) {
      out.push_back({true, false, 0x80, 0, width});
    }
  }
  return out;
}

inline std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return b; }

}  // namespace spitest
