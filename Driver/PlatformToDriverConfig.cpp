// The platform side of EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL for the AMD
// integrated graphics controller. Stateless: every Query allocates a fresh block that
// belongs to the caller until it comes back through Response.
#include "DisplayConfig.h"
#include "Library/Memory.h"
#include "Library/UefiGlobals.h"
#include "Protocol/PciIo.h"

namespace {

constexpr UINT16 kAmdVendorId = 0x1002;
// Query and Response share the check against this list, so an ID added here opens both calls to
// that device.
constexpr UINT16 kSupportedDeviceIds[] = {0x1636, 0x1638, 0x164C};

}  // namespace

extern "C" {

// Lives as long as the image, because the installed interface is this object itself and callers
// reach both functions through it.
EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL mPlatformToDriverConfiguration = {PlatformToDriverQuery,
                                                                                 PlatformToDriverResponse};
const EFI_GUID DisplayConfigParameterTypeGuid = gDisplayConfigParameterTypeGuidValue;
// Read anew on each instance 1 Query, so a change shows up in later blocks but not in those
// already handed out.
UINT8 mDisplaySettingValue = 128;

UINT8 GetDisplaySettingValue(VOID) { return mDisplaySettingValue; }

// The null handle makes the boot services create a new one for the protocol. It needs
// mBootServices, so the library initialisers must have run. Its status becomes the module's, and
// an error there triggers the finalisers.
EFI_STATUS DisplayConfigEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  EFI_HANDLE handle = nullptr;
  return mBootServices->InstallProtocolInterface(&handle, &gEfiPlatformToDriverConfigurationProtocolGuid,
                                                 EFI_NATIVE_INTERFACE, &mPlatformToDriverConfiguration);
}

// A handle without PCI I/O, or one whose configuration space cannot be read, counts as unsupported
// rather than as an error, so both callers answer EFI_NOT_FOUND for it.
BOOLEAN IsSupportedGraphicsController(EFI_HANDLE ControllerHandle) {
  EFI_PCI_IO_PROTOCOL *pciIo = nullptr;
  if (EFI_ERROR(mBootServices->HandleProtocol(ControllerHandle, &gEfiPciIoProtocolGuid,
                                              reinterpret_cast<VOID **>(&pciIo)))) {
    return FALSE;
  }
  UINT32 header[PCI_CONFIG_HEADER_SIZE / 4] = {};
  // The count is in 32-bit units, not bytes, which is why the header size is divided by 4.
  if (EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint32, 0, PCI_CONFIG_HEADER_SIZE / 4, header))) return FALSE;

  // The first dword holds the vendor ID in its low half and the device ID in its high half:
  // 0x16361002 gives 0x1002 and 0x1636, a match.
  const UINT16 vendorId = static_cast<UINT16>(header[0] & 0xFFFF);
  const UINT16 deviceId = static_cast<UINT16>(header[0] >> 16);
  if (vendorId != kAmdVendorId) return FALSE;
  for (UINT16 id : kSupportedDeviceIds) {
    if (deviceId == id) return TRUE;
  }
  return FALSE;
}

EFI_STATUS EFIAPI PlatformToDriverQuery(EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL *, EFI_HANDLE ControllerHandle,
                                        EFI_HANDLE, UINTN *Instance, EFI_GUID **ParameterTypeGuid,
                                        VOID **ParameterBlock, UINTN *ParameterBlockSize) {
  // The protocol requires the out-pointers to be valid; they are cleared first.
  *ParameterTypeGuid = nullptr;
  *ParameterBlockSize = 0;
  if (ControllerHandle == nullptr || Instance == nullptr) return EFI_INVALID_PARAMETER;
  if (!IsSupportedGraphicsController(ControllerHandle)) return EFI_NOT_FOUND;

  // Instances 0 and 1 carry different block layouts under the same type GUID; from 2 upwards the
  // answer is EFI_NOT_FOUND, which ends a caller's enumeration.
  switch (*Instance) {
    case 0: {
      EFI_STATUS status = mBootServices->AllocatePool(EfiACPIReclaimMemory, sizeof(DISPLAY_OUTPUT_PRIORITY_BLOCK),
                                                      ParameterBlock);
      if (EFI_ERROR(status)) return status;
      auto *block = static_cast<DISPLAY_OUTPUT_PRIORITY_BLOCK *>(*ParameterBlock);
      // AllocatePool does not clear memory, so without this any field not set below would hand
      // stale pool contents to the caller.
      ZeroMem(block, sizeof(*block));
      FillDisplayOutputPriority(block->DisplayId);
      *ParameterBlockSize = sizeof(*block);
      *ParameterTypeGuid = const_cast<EFI_GUID *>(&DisplayConfigParameterTypeGuid);
      return EFI_SUCCESS;
    }
    case 1: {
      *ParameterBlock = nullptr;
      *ParameterBlockSize = 0;
      EFI_STATUS result = EFI_NOT_FOUND;
      if (PcdDisplayPolicyOverride) {
        const UINT8 value = GetDisplaySettingValue();
        // 0 and 0xFF mean there is no setting to report: nothing is allocated and EFI_NOT_FOUND
        // stands. The initial 128 passes and goes into the block unchanged.
        if (value != 0 && value != 0xFF) {
          result = mBootServices->AllocatePool(EfiACPIReclaimMemory, sizeof(DISPLAY_SETTING_BLOCK), ParameterBlock);
          if (!EFI_ERROR(result)) {
            auto *block = static_cast<DISPLAY_SETTING_BLOCK *>(*ParameterBlock);
            ZeroMem(block, sizeof(*block));
            block->SettingValue = value;
            *ParameterBlockSize = sizeof(*block);
            result = EFI_SUCCESS;
          }
        }
      }
      // The type GUID is reported on every outcome of instance 1, failures included.
      *ParameterTypeGuid = const_cast<EFI_GUID *>(&DisplayConfigParameterTypeGuid);
      return result;
    }
    default:
      return EFI_NOT_FOUND;
  }
}

EFI_STATUS EFIAPI PlatformToDriverResponse(EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL *,
                                           EFI_HANDLE ControllerHandle, EFI_HANDLE, UINTN *Instance, EFI_GUID *,
                                           VOID *ParameterBlock, UINTN,
                                           EFI_PLATFORM_CONFIGURATION_ACTION ConfigurationAction) {
  if (ControllerHandle == nullptr || Instance == nullptr) return EFI_INVALID_PARAMETER;
  if (!IsSupportedGraphicsController(ControllerHandle)) return EFI_NOT_FOUND;
  // Any other action keeps the block with the caller.
  if (ConfigurationAction != EfiPlatformConfigurationActionNone) return EFI_NOT_FOUND;
  // Releases the pool block that Query allocated, so the caller must not touch it afterwards. A
  // null block is accepted, with nothing to free.
  if (ParameterBlock != nullptr) (VOID) mBootServices->FreePool(ParameterBlock);
  return EFI_SUCCESS;
}

}  // extern "C"
