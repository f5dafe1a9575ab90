// Runtime-image test and address registration with the platform's registration
// protocol, found at start-up or as soon as it is installed.
#include "Library/EnvironmentLib.h"
#include "Library/RuntimeRegistrationLib.h"
#include "Library/UefiGlobals.h"

extern "C" {

BOOLEAN mIsRuntimeImage = FALSE;
ADDRESS_REGISTRATION_PROTOCOL *mAddressRegistration = nullptr;
EFI_EVENT mAddressRegistrationEvent = nullptr;

VOID RegisterRuntimeAddress(VOID *Address) {
  if (mAddressRegistration != nullptr && mIsRuntimeImage) mAddressRegistration->RegisterAddress(Address);
}

VOID UnregisterRuntimeAddress(VOID *Address) {
  if (mAddressRegistration != nullptr && mIsRuntimeImage) mAddressRegistration->UnregisterAddress(Address);
}

VOID EFIAPI OnAddressRegistrationInstalled(EFI_EVENT Event, VOID *Context) {
  (VOID) Context;
  // Still missing: the event stays open for the next installation.
  if (EFI_ERROR(mBootServices->LocateProtocol(&gAddressRegistrationProtocolGuid, nullptr,
                                              reinterpret_cast<VOID **>(&mAddressRegistration)))) {
    return;
  }
  RegisterRuntimeAddress(&mAddressRegistration);
  (VOID) mBootServices->CloseEvent(Event);
  mAddressRegistrationEvent = nullptr;
}

VOID InitializeRuntimeRegistration(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) SystemTable;
  if (IsInSmm()) return;

  const EFI_LOADED_IMAGE_PROTOCOL *image = LocateLoadedImage(ImageHandle);
  mIsRuntimeImage = (image != nullptr && image->ImageCodeType == EfiRuntimeServicesCode) ? TRUE : FALSE;

  if (EFI_ERROR(mBootServices->LocateProtocol(&gAddressRegistrationProtocolGuid, nullptr,
                                              reinterpret_cast<VOID **>(&mAddressRegistration)))) {
    mAddressRegistration = nullptr;
    // Signalled at once: a protocol installed since the lookup is taken, and the event
    // closed, right away.
    CreateProtocolNotifyEvent(&gAddressRegistrationProtocolGuid, OnAddressRegistrationInstalled,
                              &mAddressRegistrationEvent);
    return;
  }
  RegisterRuntimeAddress(&mAddressRegistration);
}

VOID FinalizeRuntimeRegistration(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  if (mAddressRegistrationEvent != nullptr) {
    (VOID) mBootServices->CloseEvent(mAddressRegistrationEvent);
    mAddressRegistrationEvent = nullptr;
    return;
  }
  UnregisterRuntimeAddress(&mAddressRegistration);
}

}  // extern "C"
