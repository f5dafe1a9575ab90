// Runtime address registration: a runtime image hands the addresses of its pointer
// variables to the address registration protocol; a boot-service image never does.
#pragma once

#include "Protocol/AddressRegistration.h"

extern "C" {

extern BOOLEAN mIsRuntimeImage;
extern ADDRESS_REGISTRATION_PROTOCOL *mAddressRegistration;
// Open while the protocol is awaited; closed once it has been found.
extern EFI_EVENT mAddressRegistrationEvent;

// Register or withdraw Address only when the protocol is present and the image is a
// runtime image; otherwise nothing happens.
VOID RegisterRuntimeAddress(VOID *Address);
VOID UnregisterRuntimeAddress(VOID *Address);

// Start-up step: outside SMM, notes the image's code type and finds the protocol (or
// waits for it); a runtime image registers the address of mAddressRegistration.
VOID InitializeRuntimeRegistration(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID EFIAPI OnAddressRegistrationInstalled(EFI_EVENT Event, VOID *Context);
// Finaliser step: closes the waiting event, or else withdraws that address.
VOID FinalizeRuntimeRegistration(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

}  // extern "C"
