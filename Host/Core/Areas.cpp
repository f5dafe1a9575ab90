#include "Host/Core/Areas.h"

#include "Pi/Hob.h"
#include "Host/Core/Platform.h"
#include "Host/Core/Scenario.h"

namespace sim {
namespace {

using Builder = void (*)(Platform &, const Scenario &);
constexpr Builder kBuilders[] = {
    BuildFirmwareCore,
    BuildDisplayPlatform,
    BuildSpiFlash,
    BuildDiagnostics,
    BuildSharedServices,
    BuildS3Resume,
    BuildFlash,
    BuildHii,
    BuildBootManagerComponents,
};

}  // namespace

void BuildPlatform(Platform &p, const Scenario &s) {
  for (Builder build : kBuilders) build(p, s);
  // The HOB list is complete once every area has added its HOBs.
  p.SetConfigurationTable(gEfiHobListGuid, p.hobs.Finish());
}

}  // namespace sim
