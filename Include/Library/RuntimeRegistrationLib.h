// Runtime address registration: a runtime image hands the addresses of its pointer
// variables to the address registration protocol; a boot-service image never does.
#pragma once

#include "Protocol/AddressRegistration.h"

extern "C" {

extern BOOLEAN mIsRuntimeImage;
extern ADDRESS_REGISTRATION_PROTOCOL *mAddressRegistration;

// Register or withdraw Address only when the protocol is present and the image is a
// runtime image; otherwise nothing happens.
VOID RegisterRuntimeAddress(VOID *Address);
VOID UnregisterRuntimeAddress(VOID *Address);

}  // extern "C"
