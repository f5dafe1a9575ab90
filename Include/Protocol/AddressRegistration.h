// The address registration protocol of another platform component: a runtime driver
// hands it the addresses of its pointer variables. Only entries 3 and 4 are called.
#pragma once

#include "Uefi/Tables.h"

inline constexpr EFI_GUID gAddressRegistrationProtocolGuid = MakeGuid("1C2E4602-E3BA-4B07-E3B8-3555A51C613A");

typedef VOID(EFIAPI *ADDRESS_REGISTRATION_FUNCTION)(VOID *Address);

struct ADDRESS_REGISTRATION_PROTOCOL {
  VOID *Reserved[2];
  ADDRESS_REGISTRATION_FUNCTION RegisterAddress;
  ADDRESS_REGISTRATION_FUNCTION UnregisterAddress;
};
static_assert(offsetof(ADDRESS_REGISTRATION_PROTOCOL, RegisterAddress) == 16);
static_assert(offsetof(ADDRESS_REGISTRATION_PROTOCOL, UnregisterAddress) == 24);
