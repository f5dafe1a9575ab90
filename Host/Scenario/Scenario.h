// A scenario: one platform to boot the driver on, and what to do after start-up.
// Loaded from TOML (ScenarioLoader) or built in code by tests; every field has the
// default of the built-in platform (docs/scenarios.md lists the keys). The core's keys
// are fields; each area keeps its own keys in a part of its own type (s.Part<T>()).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Host/Firmware/Memory.h"
#include "Host/Firmware/PcdDatabase.h"
#include "Host/Firmware/Variables.h"
#include "Host/Platform/Faults.h"
#include "Host/Platform/Tamper.h"
#include "Host/Scenario/Parts.h"
#include "Host/Scenario/Presence.h"

namespace sim {

struct GuidHobSpec {
  EFI_GUID name{};
  std::vector<uint8_t> data;
  bool pad = true;
};

struct Scenario {
  std::string name = "default";
  std::string description;
  std::string source;  // file it came from, or "built-in"

  // [driver]
  bool displayPolicyOverride = true;  // selects the driver variant
  // The shipped .efi to run under the emulator instead of the host build (dxe-sim --image).
  std::string image;
  bool runtimeImage = false;          // loaded as EfiRuntimeServicesCode

  // [firmware]
  bool variableServicesAvailable = true;
  uint64_t entryTpl = TPL_APPLICATION;
  uint64_t pollBudget = 2'000'000;
  unsigned watchdogSeconds = 20;
  // Not a key: false keeps only the trace's last accesses (dxe-sim without --trace).
  bool keepTrace = true;
  // Not a key: every call names its caller and the image entry's step in the trace and
  // the call record (a stack walk per call; dxe-sim --trace).
  bool traceCallers = false;

  // [smm]: the SMM base protocol, whether the image runs inside SMM, the platform's
  // SMRAM ranges (a TSEG of 8 MiB below 2 GiB), and whether the SMRAM descriptor HOB
  // lists them.
  bool smmBasePresent = true;
  bool inSmm = false;
  std::vector<SmramRange> smram{SmramRange{0x7F000000, 0x800000}};
  bool smramHob = true;
  Presence smmVariable = Presence::Absent;  // the SMM variable protocol in the SMM database

  // [cpu]: how the halt continue query answers: stop makes a halt final.
  bool haltContinues = false;

  // [[variable]], [[hob]], [[pcd]]
  std::vector<Variable> variables;
  std::vector<GuidHobSpec> hobs;
  std::vector<PcdEntry> pcds;
  std::vector<PcdStatus> pcdStatuses;  // [[pcd]] status

  // [[fault]], [[tamper]]
  std::vector<FaultSpec> faults;
  std::vector<TamperSpec> tampers;

  // [boot]: the graphics driver's queries and the boot events after start-up.
  std::vector<uint64_t> queryInstances{0, 1, 2};
  std::vector<std::string> events;

  // An area's part, with the defaults of its type until a section or a test sets it.
  template <class T>
  T &Part() {
    return parts_.Get<T>();
  }
  template <class T>
  const T &Part() const {
    return parts_.Get<T>();
  }

 private:
  ScenarioParts parts_;
};

struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws ScenarioError naming the key and the problem.
Scenario LoadScenarioFile(const std::string &path);
Scenario LoadScenarioText(const std::string &text, const std::string &source = "<text>");
// The built-in default platform.
Scenario DefaultScenario();

inline constexpr EFI_GUID kPlatformVendorGuid = MakeGuid("59D1C24F-50F1-401A-B101-F33E0DAED443");

}  // namespace sim
