// The HII protocols, located once near the end of start-up for the string package.
#pragma once

#include "Protocol/Hii.h"

extern "C" {

extern EFI_HII_STRING_PROTOCOL *mHiiString;
extern EFI_HII_DATABASE_PROTOCOL *mHiiDatabase;

// Fills both pointers; a missing protocol leaves its pointer NULL.
VOID LocateHiiProtocols(VOID);

}  // extern "C"
