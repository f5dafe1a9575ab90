// Image entry: the fixed start-up sequence of the support code, the module entry, and
// on an error from it the finaliser sequence. No initialiser's failure stops the
// start-up; each step deals with its own.
#include "DisplayConfig.h"
#include "Library/BdsStringsLib.h"
#include "Library/DiagnosticsLib.h"
#include "Library/EnvironmentLib.h"
#include "Library/FlashMapLib.h"
#include "Library/HiiProtocolsLib.h"
#include "Library/SpiFlashLib.h"
#include "Library/RuntimeRegistrationLib.h"
#include "Library/SharedListsLib.h"
#include "Library/S3SupportLib.h"
#include "Library/UefiGlobals.h"

extern "C" {

EFI_HANDLE mImageHandle = nullptr;
EFI_SYSTEM_TABLE *mSystemTable = nullptr;
EFI_BOOT_SERVICES *mBootServices = nullptr;
EFI_RUNTIME_SERVICES *mRuntimeServices = nullptr;

}  // extern "C"

extern "C" {

// In start-up order.
VOID RunLibraryInitializers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mImageHandle = ImageHandle;
  mSystemTable = SystemTable;
  mBootServices = SystemTable->BootServices;
  mRuntimeServices = SystemTable->RuntimeServices;
  (VOID) LocateHobList();
  InitializeDebugMask(ImageHandle, SystemTable);
  InitializeTscFrequency();
  (VOID) BootScriptInitialize(ImageHandle, SystemTable);
  (VOID) S3SaveLibraryInitialize(ImageHandle, SystemTable);
  InitializeSharedList(ImageHandle, SystemTable);
  InitializeHeapList(ImageHandle, SystemTable);
  FlashMapInitialize();
  InitializeRuntimeRegistration(ImageHandle, SystemTable);
  (VOID) FlashRegionServiceInitialize(ImageHandle, SystemTable);
  SelectFlashPart();
  LocateHiiProtocols();
  (VOID) BdsStringsInitialize(ImageHandle, SystemTable);
}

// Broadly the reverse order; each step undoes only what its initialiser created.
VOID RunLibraryFinalizers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  BdsStringsFinalize();
  UnregisterActiveFlashPart();
  FlashRegionCloseExitBootServicesEvent();
  FlashRegionUnregisterAddresses();
  FlashRegionCancelSmmNotify();
  FinalizeRuntimeRegistration(ImageHandle, SystemTable);
  FlashMapFinalize();
  S3SaveLibraryFinalize();
  BootScriptFinalize();
  FinalizeDebugMask(ImageHandle, SystemTable);
}

EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunLibraryInitializers(ImageHandle, SystemTable);
  const EFI_STATUS status = DisplayConfigEntryPoint(ImageHandle, SystemTable);
  // A warning is not a failure: only the error bit runs the finalisers.
  if (EFI_ERROR(status)) RunLibraryFinalizers(ImageHandle, SystemTable);
  return status;
}

}  // extern "C"
