/*
 * Looks up the HII string and database protocols and keeps them in two globals; the statuses are
 * dropped, so users must test the pointers.
 */
#include "Library/HiiProtocolsLib.h"
#include "Library/UefiGlobals.h"

extern "C" {

EFI_HII_STRING_PROTOCOL *mHiiString = nullptr;
EFI_HII_DATABASE_PROTOCOL *mHiiDatabase = nullptr;

VOID LocateHiiProtocols(VOID) {
  (VOID) mBootServices->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, reinterpret_cast<VOID **>(&mHiiString));
  (VOID) mBootServices->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr,
                                       reinterpret_cast<VOID **>(&mHiiDatabase));
}

}  // extern "C"
