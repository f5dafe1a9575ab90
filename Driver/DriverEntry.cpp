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

namespace {

using LibraryStep = VOID (*)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

VOID RecordServicePointers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mImageHandle = ImageHandle;
  mSystemTable = SystemTable;
  mBootServices = SystemTable->BootServices;
  mRuntimeServices = SystemTable->RuntimeServices;
}

VOID CacheHobList(EFI_HANDLE, EFI_SYSTEM_TABLE *) { (VOID) LocateHobList(); }
VOID ChooseFlashPart(EFI_HANDLE, EFI_SYSTEM_TABLE *) { SelectFlashPart(); }
VOID LearnTscFrequency(EFI_HANDLE, EFI_SYSTEM_TABLE *) { InitializeTscFrequency(); }
VOID KeepHiiProtocols(EFI_HANDLE, EFI_SYSTEM_TABLE *) { LocateHiiProtocols(); }
VOID WithdrawFlashPart(EFI_HANDLE, EFI_SYSTEM_TABLE *) { UnregisterActiveFlashPart(); }
VOID InitBootScript(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) BootScriptInitialize(ImageHandle, SystemTable);
}
VOID InitS3SaveLibrary(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) S3SaveLibraryInitialize(ImageHandle, SystemTable);
}
VOID SetUpFlashMap(EFI_HANDLE, EFI_SYSTEM_TABLE *) { FlashMapInitialize(); }
VOID SetUpFlashRegionService(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) FlashRegionServiceInitialize(ImageHandle, SystemTable);
}
VOID SetUpBdsStrings(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) BdsStringsInitialize(ImageHandle, SystemTable);
}

VOID CloseBdsStringsEvent(EFI_HANDLE, EFI_SYSTEM_TABLE *) { BdsStringsFinalize(); }
VOID CloseFlashRegionEvent(EFI_HANDLE, EFI_SYSTEM_TABLE *) { FlashRegionCloseExitBootServicesEvent(); }
VOID WithdrawFlashRegionAddresses(EFI_HANDLE, EFI_SYSTEM_TABLE *) { FlashRegionUnregisterAddresses(); }
VOID CancelFlashRegionSmmNotify(EFI_HANDLE, EFI_SYSTEM_TABLE *) { FlashRegionCancelSmmNotify(); }
VOID CloseFlashMapEvent(EFI_HANDLE, EFI_SYSTEM_TABLE *) { FlashMapFinalize(); }
VOID CloseS3SaveLibrary(EFI_HANDLE, EFI_SYSTEM_TABLE *) { S3SaveLibraryFinalize(); }
VOID CloseBootScript(EFI_HANDLE, EFI_SYSTEM_TABLE *) { BootScriptFinalize(); }

// In start-up order.
constexpr LibraryStep kInitializers[] = {
    RecordServicePointers,          // 1
    CacheHobList,                   // 2
    InitializeDebugMask,            // 3
    LearnTscFrequency,              // 4
    InitBootScript,                 // 5
    InitS3SaveLibrary,              // 6
    InitializeSharedList,           // 7
    InitializeHeapList,             // 8
    SetUpFlashMap,                  // 9
    InitializeRuntimeRegistration,  // 10
    SetUpFlashRegionService,        // 11
    ChooseFlashPart,                // 12
    KeepHiiProtocols,               // 13
    SetUpBdsStrings,                // 14
};

// Broadly the reverse order; each step undoes only what its initialiser created.
constexpr LibraryStep kFinalizers[] = {
    CloseBdsStringsEvent,          // 1
    WithdrawFlashPart,             // 2
    CloseFlashRegionEvent,         // 3
    WithdrawFlashRegionAddresses,  // 4
    CancelFlashRegionSmmNotify,    // 5
    FinalizeRuntimeRegistration,   // 6
    CloseFlashMapEvent,            // 7
    CloseS3SaveLibrary,            // 8
    CloseBootScript,               // 9
    FinalizeDebugMask,             // 10
};

}  // namespace

extern "C" {

VOID RunLibraryInitializers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  for (LibraryStep step : kInitializers) step(ImageHandle, SystemTable);
}

VOID RunLibraryFinalizers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  for (LibraryStep step : kFinalizers) step(ImageHandle, SystemTable);
}

EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunLibraryInitializers(ImageHandle, SystemTable);
  const EFI_STATUS status = DisplayConfigEntryPoint(ImageHandle, SystemTable);
  // A warning is not a failure: only the error bit runs the finalisers.
  if (EFI_ERROR(status)) RunLibraryFinalizers(ImageHandle, SystemTable);
  return status;
}

}  // extern "C"
