// A scenario: one platform to boot the driver on, and what to do after start-up.
// Loaded from TOML (ScenarioLoader) or built in code by tests; every field has the
// default of the built-in platform (docs/scenarios.md lists the keys).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Host/BdsStrings/Scenario.h"
#include "Host/Platform/Platform.h"
#include "Host/Scenario/Presence.h"
#include "Host/Diagnostics/Scenario.h"
#include "Host/Display/Scenario.h"
#include "Host/Environment/Scenario.h"
#include "Host/Firmware/PcdDatabase.h"
#include "Host/Firmware/Variables.h"
#include "Host/FlashMap/Scenario.h"
#include "Host/S3Support/Scenario.h"
#include "Host/SpiFlash/Scenario.h"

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

  // [[pci]], [display], [platform_info], [[variable]], [[hob]], [[pcd]]
  std::vector<PciControllerSpec> pci{PciControllerSpec{}};
  std::optional<uint8_t> displayStatusByte;  // absent reads 0xFF
  std::optional<PlatformInfoSpec> platformInfo;
  std::vector<Variable> variables;
  std::vector<GuidHobSpec> hobs;
  std::vector<PcdEntry> pcds;
  std::vector<PcdStatus> pcdStatuses;  // [[pcd]] status

  // [spi_flash], [parallel_flash], [psp], [fch], [cpu] signature, [flash_catalogue], [[flash_part]]
  SpiFlashSpec spiFlash;
  // [cpu] timing, [tsc], [debug]; [address_registration], [lists], [[heap_hob]]
  DiagnosticsSpec diag;
  SharedSpec shared;
  // [boot_script], [smm_communication]
  S3Spec s3;
  // [flash], [[flash.region]], [flash.map], [hii], [bds]
  FlashSpec flash;
  HiiSpec hii;
  BdsSpec bds;

  // [[fault]], [[tamper]]
  std::vector<FaultSpec> faults;
  std::vector<TamperSpec> tampers;

  // [boot]: the graphics driver's queries and the boot events after start-up.
  std::vector<uint64_t> queryInstances{0, 1, 2};
  std::vector<std::string> events;
};

struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws ScenarioError naming the key and the problem.
Scenario LoadScenarioFile(const std::string &path);
Scenario LoadScenarioText(const std::string &text, const std::string &source = "<text>");
// The built-in default platform.
Scenario DefaultScenario();

// A UserVgaSelection device path whose one _ADR node carries displayId.
std::vector<uint8_t> AdrDevicePath(const std::vector<uint32_t> &displayIds);

inline constexpr EFI_GUID kPlatformVendorGuid = MakeGuid("59D1C24F-50F1-401A-B101-F33E0DAED443");

}  // namespace sim
