#include "Guid/PcdTokenSpaces.h"
#include "Library/EnvironmentLib.h"
#include "Library/UefiGlobals.h"

extern "C" {

EFI_PCD_PROTOCOL *mPcd = nullptr;

// A failed lookup is simply tried again on the next call.
EFI_PCD_PROTOCOL *GetPcdProtocol(VOID) {
  if (mPcd == nullptr) {
    (VOID) mBootServices->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, reinterpret_cast<VOID **>(&mPcd));
  }
  return mPcd;
}

UINT64 PcdGet64Ex(const EFI_GUID *Guid, UINTN TokenNumber) { return GetPcdProtocol()->Get64(Guid, TokenNumber); }

EFI_STATUS PcdSet64Ex(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value) {
  return GetPcdProtocol()->Set64(Guid, TokenNumber, Value);
}

// After an error the token number is undefined (a service may leave it as it was):
// the walk ends there as after the last token.
UINTN GetNextCatalogueToken(UINTN Token) {
  if (EFI_ERROR(GetPcdProtocol()->GetNextToken(&gFlashPartCatalogueTokenSpaceGuid, &Token))) return 0;
  return Token;
}

}  // extern "C"
