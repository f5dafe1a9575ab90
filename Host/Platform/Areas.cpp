#include "Host/Platform/Areas.h"

#include "Host/Platform/Platform.h"
#include "Host/Scenario/Scenario.h"
#include "Pi/Hob.h"

namespace sim {
namespace {

constexpr PlatformArea kAreas[] = {
    {"Core", LoadCoreSections, BuildFirmwareCore, CoreJson, CoreText, 0, CoreEvents},
    // Diagnostics' post-code ports, mapped before any other area's devices.
    {"Diagnostics ports", nullptr, BuildPostCodes, nullptr, nullptr, 0, nullptr},
    {"Display", LoadDisplaySections, BuildDisplayPlatform, DisplayJson, DisplayText, 0, nullptr, nullptr, nullptr,
     QueryEveryController, QueriesText},
    {"SpiFlash", LoadSpiFlashSections, BuildSpiFlash, SpiFlashJson, SpiFlashText, 4, nullptr},
    {"Diagnostics", LoadDiagnosticsSections, BuildDiagnostics, DiagnosticsJson, DiagnosticsText, 1, nullptr, DiagnosticsEndOfBoot,
     nullptr, nullptr, nullptr, DiagnosticsHaltCodes},
    {"Environment", LoadEnvironmentSections, BuildSharedServices, EnvironmentJson, EnvironmentText, 1, EnvironmentEvents, EnvironmentEndOfBoot,
     nullptr, nullptr, nullptr, nullptr, EnvironmentRegisteredAddresses},
    {"S3Support", LoadS3Sections, BuildS3Resume, S3Json, S3Text, 2, S3Events, S3EndOfBoot, S3TamperBound},
    {"FlashMap", LoadFlashSections, BuildFlash, FlashJson, FlashText, 3, nullptr},
    {"BdsStrings", LoadBdsStringsSections, BuildBdsStrings, BdsStringsJson, BdsStringsText, 3, BdsStringsEvents, BdsStringsEndOfBoot},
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

void BuildPlatform(Platform &p, const Scenario &s) {
  for (const PlatformArea &a : kAreas) a.build(p, s);
  // The HOB list is complete once every area has added its HOBs.
  const std::vector<uint8_t> hobs = p.hobs.Finish();
  void *list = p.PlaceBytes(hobs.data(), hobs.size(), "the HOB list");
  p.hobs.Placed(reinterpret_cast<uint64_t>(list), hobs.size());
  p.SetConfigurationTable(gEfiHobListGuid, list);
}

}  // namespace sim
