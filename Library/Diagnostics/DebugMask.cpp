// The image's debug mask, published on the image handle so that other components can
// read or replace it. Start-up overrides the default once, from the EFIDebug variable
// or, while variable services cannot answer yet, from the GUID HOB that carries it.
#include "Library/Memory.h"
#include "Library/DiagnosticsLib.h"
#include "Library/EnvironmentLib.h"
#include "Library/UefiGlobals.h"
#include "Pi/Hob.h"

namespace {

constexpr UINT32 kDefaultDebugMask = 0x8000004F;
constexpr CHAR16 kEfiDebugVariableName[] = u"EFIDebug";
constexpr UINTN kEfiDebugVariableSize = 8;
// The fallback HOB carries the same 8 bytes as the variable, no more, no less.
constexpr UINT16 kEfiDebugHobLength = sizeof(EFI_HOB_GUID_TYPE) + kEfiDebugVariableSize;

VOID LoadDebugMaskOverride() {
  UINT8 buffer[kEfiDebugVariableSize] = {};
  UINTN size = sizeof buffer;
  const EFI_STATUS status =
      mRuntimeServices->GetVariable(kEfiDebugVariableName, &gEfiDebugVariableGuid, nullptr, &size, buffer);
  if (status == EFI_NOT_AVAILABLE_YET) {
    const auto *hob = static_cast<const UINT8 *>(FindFirstGuidHob(&gEfiDebugVariableGuid));
    if (hob != nullptr && ReadLe16(hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength)) == kEfiDebugHobLength) {
      mDebugMask = ReadLe32(hob + sizeof(EFI_HOB_GUID_TYPE));
    }
  } else if (!EFI_ERROR(status)) {
    mDebugMask = ReadLe32(buffer);
  }
}

}  // namespace

extern "C" {

UINT32 mDebugMask = kDefaultDebugMask;
BOOLEAN mDebugMaskLoaded = FALSE;

EFI_STATUS EFIAPI GetDebugMask(DEBUG_MASK_PROTOCOL *This, UINTN *CurrentDebugMask) {
  (VOID) This;
  if (CurrentDebugMask == nullptr) return EFI_INVALID_PARAMETER;
  *CurrentDebugMask = mDebugMask;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetDebugMask(DEBUG_MASK_PROTOCOL *This, UINTN NewDebugMask) {
  (VOID) This;
  mDebugMask = static_cast<UINT32>(NewDebugMask);
  return EFI_SUCCESS;
}

constinit DEBUG_MASK_PROTOCOL mDebugMaskInterface = {DEBUG_MASK_PROTOCOL_REVISION, GetDebugMask, SetDebugMask};

VOID InitializeDebugMask(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) SystemTable;
  mDebugMask = kDefaultDebugMask;
  EFI_HANDLE handle = ImageHandle;
  (VOID) mBootServices->InstallMultipleProtocolInterfaces(&handle, &gDebugMaskProtocolGuid, &mDebugMaskInterface,
                                                          static_cast<VOID *>(nullptr));
  if (mDebugMaskLoaded) return;
  // Variable services may not be called above TPL_CALLBACK; the TPL is only probed.
  const EFI_TPL oldTpl = mBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  mBootServices->RestoreTPL(oldTpl);
  if (oldTpl <= TPL_CALLBACK) LoadDebugMaskOverride();
  // Never retried, also when the TPL kept the read from happening.
  mDebugMaskLoaded = TRUE;
}

VOID FinalizeDebugMask(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) SystemTable;
  (VOID) mBootServices->UninstallMultipleProtocolInterfaces(ImageHandle, &gDebugMaskProtocolGuid,
                                                            &mDebugMaskInterface, static_cast<VOID *>(nullptr));
}

}  // extern "C"
