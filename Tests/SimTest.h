// Helpers shared by the suites: scenarios from TOML text, and reading what a boot left.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <sys/wait.h>
#include <string>
#include <vector>

#include "Host/Display/State.h"
#include "Host/Platform/Simulation.h"
#include "Host/Report/Status.h"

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

// Live allocations other than those published as a configuration table or a protocol
// interface (the TSC table, the shared list head), which stay for the rest of boot.
inline std::vector<const sim::Allocation *> LiveUnpublished(const sim::Platform &p) {
  std::vector<const sim::Allocation *> out;
  for (const auto &[address, a] : p.memory.Live()) {
    bool published = false;
    for (UINTN i = 0; i < p.systemTable.NumberOfTableEntries; ++i) {
      published |= reinterpret_cast<uint64_t>(p.systemTable.ConfigurationTable[i].VendorTable) == address;
    }
    for (const auto *db : {&p.protocols, &p.smmProtocols}) {
      for (const auto &[handle, entry] : db->All()) published |= reinterpret_cast<uint64_t>(entry.interface) == address;
    }
    if (!published) out.push_back(&a);
  }
  return out;
}

// What the judges flagged: nothing but what the by-design table allows when complaint
// is null, else a misuse whose text holds complaint.
inline void ExpectFlagged(const sim::Platform &p, const char *complaint) {
  if (complaint == nullptr) {
    for (const sim::Misuse &m : p.misuse) {
      if (m.allowedBecause == nullptr) ADD_FAILURE() << "flagged: " << m.text;
    }
    return;
  }
  for (const sim::Misuse &m : p.misuse) {
    if (m.text.find(complaint) != std::string::npos) return;
  }
  ADD_FAILURE() << "nothing flagged holds \"" << complaint << "\""
                << (p.misuse.empty() ? std::string() : "; flagged: " + p.misuse.front().text);
}

// How often the driver has called a service so far.
inline uint32_t Calls(const sim::Platform &p, const std::string &service) {
  auto it = p.CallCounts().find(service);
  return it == p.CallCounts().end() ? 0 : it->second;
}

inline std::string SourcePath(const std::string &relative) { return std::string(DXE_SOURCE_DIR) + "/" + relative; }
inline std::string BuildPath(const std::string &relative) { return std::string(DXE_BUILD_DIR) + "/" + relative; }

// The file names of Examples/*.toml, sorted; a test per example is named after its file.
inline std::vector<std::string> ExampleFiles() {
  std::vector<std::string> files;
  for (const auto &e : std::filesystem::directory_iterator(SourcePath("Examples"))) {
    if (e.path().extension() == ".toml") files.push_back(e.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}
inline std::string ExampleTestName(const ::testing::TestParamInfo<std::string> &i) {
  std::string n = i.param.substr(0, i.param.find('.'));
  for (char &c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
}
// A file name in a temporary directory of this test process alone (the host and ASan
// suites, and other trees' suites, may run at the same time), removed with all it holds
// when the process ends; a forked child that exits leaves it.
inline std::string TempPath(const std::string &name) {
  struct Dir {
    pid_t owner = getpid();
    std::filesystem::path path = std::filesystem::temp_directory_path() / ("dxe-tests-" + std::to_string(owner));
    Dir() { std::filesystem::create_directories(path); }
    ~Dir() {
      std::error_code ignored;
      if (getpid() == owner) std::filesystem::remove_all(path, ignored);
    }
  };
  static const Dir dir;
  return dir.path / name;
}

// dxe-sim as a person runs it: its exit status and everything it printed.
struct DxeSimOutput {
  int status;
  std::string text;
};
inline DxeSimOutput RunDxeSimCommand(const std::string &command) {
  FILE *pipe = popen(command.c_str(), "r");
  std::string text;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) text.append(buf.data(), n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}
inline DxeSimOutput RunDxeSim(const std::string &arguments) {
  return RunDxeSimCommand(BuildPath("dxe-sim") + " " + arguments + " 2>&1");
}
// Only what it printed on stdout; arguments may redirect stderr.
inline std::string RunDxeSimStdout(const std::string &arguments) {
  return RunDxeSimCommand(BuildPath("dxe-sim") + " " + arguments).text;
}

}  // namespace simtest
