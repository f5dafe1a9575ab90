// The flash region service: at load it records where the zero-identifier region and
// the first firmware volume's data live. Outside SMM it keeps the runtime services
// pointer, hands the three addresses to the address registration protocol when the
// image is a runtime image, and watches ExitBootServices; inside SMM it obtains the SMM
// variable protocol, at once or as soon as it is installed.
#include "Library/Memory.h"
#include "Library/EnvironmentLib.h"
#include "Library/FlashMapLib.h"
#include "Library/RuntimeRegistrationLib.h"
#include "Library/UefiGlobals.h"
#include "Guid/EventGroup.h"
#include "Protocol/SmmSystemTable.h"

extern "C" {

UINT64 mNullIdRegionBase = 0;
UINT64 mVolumeDataAddress = 0;
EFI_RUNTIME_SERVICES *mFlashRegionRuntimeServices = nullptr;
EFI_EVENT mFlashRegionExitBootServicesEvent = nullptr;
VOID *mFlashRegionSmst = nullptr;
VOID *mSmmVariable = nullptr;
VOID *mSmmVariableRegistration = nullptr;

}  // extern "C"

namespace {

// EFI_FIRMWARE_VOLUME_HEADER.HeaderLength: the volume's data starts that far in.
constexpr UINTN kVolumeHeaderLengthOffset = 0x30;
constexpr UINTN kVolumeHeaderLengthEnd = kVolumeHeaderLengthOffset + sizeof(UINT16);
constexpr UINT8 kNullRegionId[16] = {};

EFI_SMM_SYSTEM_TABLE2 *Smst() { return static_cast<EFI_SMM_SYSTEM_TABLE2 *>(mFlashRegionSmst); }

EFI_STATUS SetUpSmmPath(VOID) {
  EFI_SMM_BASE2_PROTOCOL *smmBase = nullptr;
  EFI_STATUS status =
      mBootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&smmBase));
  if (EFI_ERROR(status)) return status;
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
  status = smmBase->GetSmstLocation(smmBase, &smst);
  if (EFI_ERROR(status)) return status;
  mFlashRegionSmst = smst;
  if (!EFI_ERROR(smst->SmmLocateProtocol(&gSmmVariableProtocolGuid, nullptr, &mSmmVariable))) return EFI_SUCCESS;
  return smst->SmmRegisterProtocolNotify(&gSmmVariableProtocolGuid, FlashRegionSmmVariableNotify,
                                         &mSmmVariableRegistration);
}

EFI_STATUS SetUpDxePath(VOID) {
  mFlashRegionRuntimeServices = mRuntimeServices;
  RegisterRuntimeAddress(&mFlashRegionRuntimeServices);
  RegisterRuntimeAddress(&mNullIdRegionBase);
  RegisterRuntimeAddress(&mVolumeDataAddress);
  return mBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, FlashRegionExitBootServicesNotify, nullptr,
                                      &gEfiEventExitBootServicesGuid, &mFlashRegionExitBootServicesEvent);
}

}  // namespace

extern "C" {

// EFI_NOT_FOUND when the map has no volume region, or one too small to hold the
// volume header's length field; then nothing is registered.
EFI_STATUS FlashRegionServiceInitialize(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  UINT64 base = 0, size = 0;
  mNullIdRegionBase = 0;
  if (!mBootServicesExited && !EFI_ERROR(FlashMapGetRegionById(kNullRegionId, &base, &size))) {
    mNullIdRegionBase = base;
  }
  UINT64 volume = 0;
  if (EFI_ERROR(FlashMapGetRegion(&gVolumeRegionTypeGuid, &volume, &size)) || volume == 0 ||
      size < kVolumeHeaderLengthEnd) {
    return EFI_NOT_FOUND;
  }
  mVolumeDataAddress = volume + ReadLe16(reinterpret_cast<const UINT8 *>(
                                    static_cast<UINTN>(volume + kVolumeHeaderLengthOffset)));
  return IsInSmm() ? SetUpSmmPath() : SetUpDxePath();
}

EFI_STATUS EFIAPI FlashRegionSmmVariableNotify(const EFI_GUID *, VOID *, EFI_HANDLE) {
  return Smst()->SmmLocateProtocol(&gSmmVariableProtocolGuid, nullptr, &mSmmVariable);
}

VOID EFIAPI FlashRegionExitBootServicesNotify(EFI_EVENT Event, VOID *) {
  (VOID) mBootServices->CloseEvent(Event);
  if (Event == mFlashRegionExitBootServicesEvent) mFlashRegionExitBootServicesEvent = nullptr;
}

VOID FlashRegionCloseExitBootServicesEvent(VOID) {
  if (mFlashRegionExitBootServicesEvent == nullptr) return;
  (VOID) mBootServices->CloseEvent(mFlashRegionExitBootServicesEvent);
  mFlashRegionExitBootServicesEvent = nullptr;
}

VOID FlashRegionUnregisterAddresses(VOID) {
  if (mFlashRegionRuntimeServices == nullptr) return;
  UnregisterRuntimeAddress(&mFlashRegionRuntimeServices);
  UnregisterRuntimeAddress(&mNullIdRegionBase);
  UnregisterRuntimeAddress(&mVolumeDataAddress);
}

VOID FlashRegionCancelSmmNotify(VOID) {
  if (mFlashRegionSmst == nullptr || mSmmVariableRegistration == nullptr) return;
  (VOID) Smst()->SmmRegisterProtocolNotify(&gSmmVariableProtocolGuid, nullptr, &mSmmVariableRegistration);
}

}  // extern "C"
