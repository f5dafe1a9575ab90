// The names the trace gives the GUIDs this platform knows: every GUID the driver
// declares. Any other GUID is written out.
#include "Host/Report/GuidNames.h"

#include "Guid/BootScript.h"
#include "Guid/EventGroup.h"
#include "Guid/FlashMap.h"
#include "Guid/LockBox.h"
#include "Guid/PcdTokenSpaces.h"
#include "Guid/SmramMemory.h"
#include "Guid/TscFrequency.h"
#include "Library/BdsStringsLib.h"
#include "Library/FlashMapLib.h"
#include "Pi/Hob.h"
#include "Protocol/AddressRegistration.h"
#include "Protocol/DebugMask.h"
#include "Protocol/DebugPrint.h"
#include "Protocol/Hii.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/Pcd.h"
#include "Protocol/PciIo.h"
#include "Protocol/PlatformInfo.h"
#include "Protocol/PlatformToDriverConfiguration.h"
#include "Protocol/SharedLists.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmCommunication.h"

#include "Host/Report/Status.h"

namespace sim {
namespace {

struct Named {
  const EFI_GUID *guid;
  const char *name;
};

#define NAMED(g) {&g, #g}
const Named kNames[] = {
    NAMED(gAddressRegistrationProtocolGuid),
    NAMED(gBdsAwaitedProtocolGuid),
    NAMED(gBdsSharedStateProtocolGuid),
    NAMED(gBdsStringPackageListGuid),
    NAMED(gBootScriptBootTimeLockBoxGuid),
    NAMED(gBootScriptDataLockBoxGuid),
    NAMED(gBootScriptPcdTokenSpaceGuid),
    NAMED(gBootScriptSmmStateLockBoxGuid),
    NAMED(gBootScriptSmmStateRecordGuid),
    NAMED(gBootScriptTableBaseLockBoxGuid),
    NAMED(gDebugMaskProtocolGuid),
    NAMED(gDebugPrintProtocolGuid),
    NAMED(gEfiDebugVariableGuid),
    NAMED(gEfiDxeSmmReadyToLockProtocolGuid),
    NAMED(gEfiEventExitBootServicesGuid),
    NAMED(gEfiEventReadyToBootGuid),
    NAMED(gEfiHiiDatabaseProtocolGuid),
    NAMED(gEfiHiiStringProtocolGuid),
    NAMED(gEfiHobListGuid),
    NAMED(gEfiLoadedImageProtocolGuid),
    NAMED(gEfiPcdProtocolGuid),
    NAMED(gEfiPciIoProtocolGuid),
    NAMED(gEfiPlatformToDriverConfigurationProtocolGuid),
    NAMED(gEfiSmmBase2ProtocolGuid),
    NAMED(gEfiSmmCommunicationProtocolGuid),
    NAMED(gEfiSmmReadyToLockProtocolGuid),
    NAMED(gEfiSmmSmramMemoryGuid),
    NAMED(gFlashMapIdRegionTypeGuid),
    NAMED(gFlashMapTokenSpaceGuid),
    NAMED(gFlashPartCatalogueTokenSpaceGuid),
    NAMED(gFlashPartInfo1TokenSpaceGuid),
    NAMED(gFlashPartInfo2TokenSpaceGuid),
    NAMED(gFlashPartInterfaceTokenSpaceGuid),
    NAMED(gHeapListProtocolGuid),
    NAMED(gHeapRecordHobGuid),
    NAMED(gLockBoxCommunicationGuid),
    NAMED(gPlatformInfoProtocolGuid),
    NAMED(gSharedListProtocolGuid),
    NAMED(gSmmCommunicationRegionTableGuid),
    NAMED(gSmmExitBootServicesProtocolGuid),
    NAMED(gSmmLegacyBootProtocolGuid),
    NAMED(gSmmVariableProtocolGuid),
    NAMED(gTscFrequencyTableGuid),
    NAMED(gVersionRegionTypeGuid),
    NAMED(gVolumeRegionTypeGuid),
};
#undef NAMED

}  // namespace

std::string GuidName(const EFI_GUID &guid) {
  for (const Named &n : kNames) {
    if (SameGuid(*n.guid, guid)) return n.name;
  }
  return GuidText(guid);
}

}  // namespace sim
