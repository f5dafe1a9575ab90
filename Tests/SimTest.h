// Helpers shared by the suites: scenarios from TOML text, and reading what a boot left.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Host/Simulation.h"
#include "Host/Status.h"

namespace simtest {

inline sim::Scenario Toml(const std::string &text) { return sim::LoadScenarioText(text, "test"); }

// The six display IDs of an instance-0 block.
inline std::vector<uint32_t> DisplayIds(const sim::QueryRecord &q) {
  std::vector<uint32_t> ids(6);
  if (q.blockBytes.size() != 68) return {};
  std::memcpy(ids.data(), q.blockBytes.data() + 4, 24);
  return ids;
}

// Live allocations of a memory type.
inline size_t LiveOfType(const sim::Platform &p, uint32_t type) {
  size_t n = 0;
  for (const auto &[address, a] : p.memory.Live()) n += (a.memoryType == type);
  return n;
}

// How often the driver has called a service so far.
inline uint32_t Calls(const sim::Platform &p, const std::string &service) {
  auto it = p.CallCounts().find(service);
  return it == p.CallCounts().end() ? 0 : it->second;
}

inline std::string SourcePath(const std::string &relative) { return std::string(DXE_SOURCE_DIR) + "/" + relative; }
inline std::string BuildPath(const std::string &relative) { return std::string(DXE_BUILD_DIR) + "/" + relative; }

}  // namespace simtest
