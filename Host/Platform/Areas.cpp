#include "Host/Platform/Areas.h"

#include "Host/Platform/Platform.h"
#include "Host/Scenario/Scenario.h"
#include "Pi/Hob.h"

namespace sim {
namespace {

constexpr PlatformArea kAreas[] = {
    {.name = "Core", .load = LoadCoreSections, .build = BuildFirmwareCore, .json = CoreJson, .text = CoreText,
     .reportPlace = 0, .events = CoreEvents},
    // Diagnostics' post-code ports, mapped before any other area's devices.
    {.name = "Diagnostics ports", .build = BuildPostCodes},
    {.name = "Display", .load = LoadDisplaySections, .build = BuildDisplayPlatform, .json = DisplayJson,
     .text = DisplayText, .reportPlace = 0, .afterEntry = QueryEveryController, .afterEntryText = QueriesText,
     .policySeen = DisplayPolicySeen},
    // The core's lists follow the display inputs, which add to them (a user's choice is a
    // variable), so that the scenario's own entries come after.
    {.name = "Core lists", .load = LoadCoreLists},
    {.name = "SpiFlash", .load = LoadSpiFlashSections, .build = BuildSpiFlash, .json = SpiFlashJson,
     .text = SpiFlashText, .reportPlace = 4},
    {.name = "Diagnostics", .load = LoadDiagnosticsSections, .build = BuildDiagnostics, .json = DiagnosticsJson,
     .text = DiagnosticsText, .reportPlace = 1, .endOfBoot = DiagnosticsEndOfBoot, .haltCodes = DiagnosticsHaltCodes},
    {.name = "Environment", .load = LoadEnvironmentSections, .build = BuildSharedServices, .json = EnvironmentJson,
     .text = EnvironmentText, .reportPlace = 1, .events = EnvironmentEvents, .endOfBoot = EnvironmentEndOfBoot,
     .registeredAddresses = EnvironmentRegisteredAddresses},
    {.name = "S3Support", .load = LoadS3Sections, .build = BuildS3Resume, .json = S3Json, .text = S3Text,
     .reportPlace = 2, .events = S3Events, .endOfBoot = S3EndOfBoot, .tamperBound = S3TamperBound},
    {.name = "FlashMap", .load = LoadFlashSections, .build = BuildFlash, .json = FlashJson, .text = FlashText,
     .reportPlace = 3},
    {.name = "BdsStrings", .load = LoadBdsStringsSections, .build = BuildBdsStrings, .json = BdsStringsJson,
     .text = BdsStringsText, .reportPlace = 3, .events = BdsStringsEvents, .endOfBoot = BdsStringsEndOfBoot},
};

}  // namespace

const PlatformArea *Areas() { return kAreas; }
size_t AreaCount() { return std::size(kAreas); }

std::vector<uint32_t> HaltCodes(const Platform &p) {
  std::vector<uint32_t> codes;
  for (const PlatformArea &a : kAreas) {
    if (a.haltCodes == nullptr) continue;
    const std::vector<uint32_t> area = a.haltCodes(p);
    codes.insert(codes.end(), area.begin(), area.end());
  }
  return codes;
}

std::map<uint64_t, int> RegisteredAddresses(const Platform &p) {
  std::map<uint64_t, int> registered;
  for (const PlatformArea &a : kAreas) {
    if (a.registeredAddresses == nullptr) continue;
    for (const auto &[address, n] : a.registeredAddresses(p)) registered[address] += n;
  }
  return registered;
}

std::optional<bool> PolicySeen(const Platform &p) {
  for (const PlatformArea &a : kAreas) {
    if (a.policySeen == nullptr) continue;
    if (std::optional<bool> seen = a.policySeen(p)) return seen;
  }
  return std::nullopt;
}

void BuildPlatform(Platform &p, const Scenario &s) {
  for (const PlatformArea &a : kAreas) {
    if (a.build != nullptr) a.build(p, s);
  }
  // The HOB list is complete once every area has added its HOBs.
  const std::vector<uint8_t> hobs = p.hobs.Finish();
  void *list = p.PlaceBytes(hobs.data(), hobs.size(), "the HOB list");
  p.hobs.Placed(reinterpret_cast<uint64_t>(list), hobs.size());
  p.SetConfigurationTable(gEfiHobListGuid, list);
}

}  // namespace sim
