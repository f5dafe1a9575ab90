#include "Library/EnvironmentLib.h"
#include "Library/UefiGlobals.h"

extern "C" {

EFI_SMM_BASE2_PROTOCOL *LocateSmmBase2(VOID) {
  EFI_SMM_BASE2_PROTOCOL *smmBase = nullptr;
  if (EFI_ERROR(mBootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr,
                                              reinterpret_cast<VOID **>(&smmBase)))) {
    return nullptr;
  }
  return smmBase;
}

BOOLEAN IsInSmm(VOID) {
  EFI_SMM_BASE2_PROTOCOL *smmBase = LocateSmmBase2();
  if (smmBase == nullptr) return FALSE;
  BOOLEAN inSmm = FALSE;
  (VOID) smmBase->InSmm(smmBase, &inSmm);
  return inSmm;
}

}  // extern "C"
