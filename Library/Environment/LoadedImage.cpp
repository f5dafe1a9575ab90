#include "Library/EnvironmentLib.h"
#include "Library/UefiGlobals.h"

// A failed HandleProtocol becomes null, which callers must test for before they read the image's
// fields.
extern "C" EFI_LOADED_IMAGE_PROTOCOL *LocateLoadedImage(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
  if (EFI_ERROR(mBootServices->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                              reinterpret_cast<VOID **>(&image)))) {
    return nullptr;
  }
  return image;
}
