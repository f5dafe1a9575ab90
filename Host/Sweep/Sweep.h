// The fault sweep: one boot to list every firmware-service call the driver makes, then
// one boot per call with that call failing the way a firmware would fail it there. Each
// boot is judged on what the platform sees afterwards: no crash or hang, no leaked
// buffer, no access outside the platform's map, no misuse the models flagged, the image
// entry's status, and after a failed entry nothing left registered that the driver
// should have withdrawn and nothing the firmware holds pointing into the unloaded image
// or into freed memory; under the emulator, the image's stack within its budget. Every boot runs on the baseline's platform, the flash image at
// the same address.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Host/Scenario/Scenario.h"
#include "Host/Platform/Simulation.h"

namespace sim {

// The status a firmware gives when this service fails, or nullopt for a service that
// does not fail when called correctly (frees, closes, TPL changes, PCD reads).
std::optional<uint64_t> SweepFailureStatus(const std::string &service);

// What one boot is expected to end with.
struct SweepExpectation {
  std::optional<uint64_t> entryStatus;  // nullopt: the boot may halt before the entry returns
  std::vector<uint32_t> allowedHalts;   // assertion halt codes this failure may raise by design
  // Where the baseline boot had the flash image: every boot must have it there too.
  std::optional<uint64_t> flashBase;
  // Protocols on the image handle before the driver ran; the rest must go if the entry fails.
  std::vector<EFI_GUID> imageHandleProtocols;
  // The boot script state PCDs (token, value) before the driver ran: a failed entry
  // must leave them so.
  std::vector<std::pair<uint64_t, uint64_t>> bootScriptPcds;
};

// Everything wrong with one boot against the expectation; empty when it passes.
std::vector<std::string> JudgeBoot(const BootRun &run, const SweepExpectation &expect);

struct SweepCase {
  std::string service;
  uint32_t call = 0;  // which call of that service
  // For a pair: the call failed first, in the boot of which this one was chosen.
  std::string firstService;
  uint32_t firstCall = 0;
  std::string phase;  // what the driver was doing in the listing boot
  std::string caller;  // the driver function that made the call, and the image entry's step
  std::string step;
  std::string detail;  // for a lookup: the protocol it looked for
  std::optional<uint64_t> injected;  // nullopt: this call was not failed
  std::string outcome;
  std::vector<std::string> problems;
  std::optional<uint64_t> deepestStack;  // bytes, for a driver that runs on a stack of its own
  bool Passed() const { return problems.empty(); }
};

struct SweepResult {
  std::string scenario;
  SweepCase listing;  // the boot without an injected failure
  std::vector<SweepCase> cases;
  size_t Passed() const;  // injected failures the driver handled
  size_t Failed() const;  // cases with problems, the listing boot included
  // The deepest any boot's stack went, and in which case (1 up; 0: the listing boot).
  struct Stack {
    uint64_t bytes;
    size_t caseNumber;
  };
  std::optional<Stack> DeepestStack() const;
};

// Fails each call of the baseline boot once, and after a failed entry each call the
// finalisers made in that boot too. With pairs, also every pair: each call of the boot
// in which the first failed, after the first, is failed as well. progress, if given,
// hears after each call of the baseline how many of how many have been failed.
SweepResult RunSweep(const Scenario &scenario, bool pairs = false,
                     const std::function<void(size_t done, size_t total)> &progress = {});
// The scenario line that fails this call as the sweep did: fault = [{ ... }], both calls of a pair.
std::string ReplayLine(const SweepCase &c);
nlohmann::json SweepJson(const SweepResult &result);
void SweepText(const SweepResult &result, std::ostream &out);

// A sweep's table as text: a blank line, the head, and each row with its columns as wide
// as their widest cell, two spaces apart, followed by the lines under it, indented past
// the first column.
void TableText(const std::vector<std::string> &head, const std::vector<std::vector<std::string>> &rows,
               const std::vector<std::vector<std::string>> &under, std::ostream &out);

}  // namespace sim
