// Runtime-image test and address registration with the platform's registration
// protocol, found at start-up or as soon as it is installed.
#include "Library/RuntimeRegistrationLib.h"

extern "C" {

BOOLEAN mIsRuntimeImage = FALSE;
ADDRESS_REGISTRATION_PROTOCOL *mAddressRegistration = nullptr;

VOID RegisterRuntimeAddress(VOID *Address) {
  if (mAddressRegistration != nullptr && mIsRuntimeImage) mAddressRegistration->RegisterAddress(Address);
}

VOID UnregisterRuntimeAddress(VOID *Address) {
  if (mAddressRegistration != nullptr && mIsRuntimeImage) mAddressRegistration->UnregisterAddress(Address);
}

}  // extern "C"
