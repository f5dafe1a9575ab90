// Stand-in for the AMD S3 save library. The driver relies only on its lifecycle: the
// initialiser creates a DXE SMM ready-to-lock notification and a ready-to-boot event,
// and the finaliser closes both, halting with its own code when a close fails. The
// notifications note the boot phase reached; nothing else in the driver reads them.
#include "Guid/EventGroup.h"
#include "Library/DiagnosticsLib.h"
#include "Library/EnvironmentLib.h"
#include "Library/S3SupportLib.h"
#include "Library/UefiGlobals.h"

namespace {

constexpr UINT32 kHaltReadyToLockClose = 0xA0970;
constexpr UINT32 kHaltReadyToBootClose = 0xA0975;

}  // namespace

extern "C" {

VOID EFIAPI S3SaveOnDxeSmmReadyToLock(EFI_EVENT, VOID *) {
  VOID *interface = nullptr;
  if (!EFI_ERROR(mBootServices->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, nullptr, &interface))) {
    mS3SaveSmmLocked = TRUE;
  }
}

VOID EFIAPI S3SaveOnReadyToBoot(EFI_EVENT, VOID *) { mS3SaveReadyToBoot = TRUE; }

EFI_EVENT mS3SaveReadyToLockEvent = nullptr;
EFI_EVENT mS3SaveReadyToBootEvent = nullptr;
BOOLEAN mS3SaveSmmLocked = FALSE;
BOOLEAN mS3SaveReadyToBoot = FALSE;

EFI_STATUS S3SaveLibraryInitialize(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  CreateProtocolNotifyEvent(&gEfiDxeSmmReadyToLockProtocolGuid, S3SaveOnDxeSmmReadyToLock, &mS3SaveReadyToLockEvent);
  EFI_EVENT readyToBoot = nullptr;
  const EFI_STATUS status = mBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, S3SaveOnReadyToBoot,
                                                         nullptr, &gEfiEventReadyToBootGuid, &readyToBoot);
  if (!EFI_ERROR(status)) mS3SaveReadyToBootEvent = readyToBoot;
  return status;
}

VOID S3SaveLibraryFinalize(VOID) {
  if (mS3SaveReadyToLockEvent != nullptr) {
    // A warning is no failure to close.
    if (EFI_ERROR(mBootServices->CloseEvent(mS3SaveReadyToLockEvent))) (VOID) AssertHalt(kHaltReadyToLockClose);
    mS3SaveReadyToLockEvent = nullptr;
  }
  if (mS3SaveReadyToBootEvent != nullptr) {
    if (EFI_ERROR(mBootServices->CloseEvent(mS3SaveReadyToBootEvent))) (VOID) AssertHalt(kHaltReadyToBootClose);
    mS3SaveReadyToBootEvent = nullptr;
  }
}

}  // extern "C"
