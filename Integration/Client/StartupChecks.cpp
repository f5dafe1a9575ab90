// The driver as the firmware's loader sees it: it loads as a boot-service driver,
// its entry succeeds, and it stays resident afterwards.
#include "Check.h"
#include "CheckContext.h"
#include "Protocol/LoadedImage.h"

// Judges the statuses recorded in Context and loads nothing itself. The first four checks do not
// stop one another, so a failed load still shows its follow-on results.
VOID RunStartupChecks(const CheckContext &Context, CheckGroup &Group) {
  Group.ExpectEqual("PlatformStubDxe starts", Context.StubStartStatus, EFI_SUCCESS);
  Group.Expect(Context.Stub != nullptr ? TRUE : FALSE, "PlatformStubDxe publishes its platform information");
  Group.ExpectEqual("LoadImage of DisplayConfigDxe.efi", Context.DriverLoadStatus, EFI_SUCCESS);
  Group.ExpectEqual("DisplayConfigDxe entry returns EFI_SUCCESS", Context.DriverStartStatus, EFI_SUCCESS);

  EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
  // A null handle counts as EFI_NOT_FOUND and so fails the same check as a handle without the
  // loaded image protocol.
  const EFI_STATUS status =
      Context.DriverImage == nullptr
          ? EFI_NOT_FOUND
          : Context.BootServices->HandleProtocol(Context.DriverImage, &gEfiLoadedImageProtocolGuid,
                                                 reinterpret_cast<VOID **>(&image));
  // The type checks below read through image, which stays null when there was no handle to query.
  if (!Group.ExpectEqual("driver image stays loaded after its entry", status, EFI_SUCCESS)) return;
  Group.ExpectEqual("driver code runs as boot-services code", image->ImageCodeType, EfiBootServicesCode);
  Group.ExpectEqual("driver data is boot-services data", image->ImageDataType, EfiBootServicesData);
}
