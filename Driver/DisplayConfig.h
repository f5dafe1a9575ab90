// The platform-to-driver configuration service and the display output priority list.
#pragma once

#include "Protocol/PlatformToDriverConfiguration.h"
#include "Uefi/Tables.h"

// TRUE in the shipped image: instance 0 is one of two fixed orders chosen by the
// display status byte, and instance 1 is offered.
#ifndef PCD_DISPLAY_POLICY_OVERRIDE
#define PCD_DISPLAY_POLICY_OVERRIDE 1
#endif
inline constexpr BOOLEAN PcdDisplayPolicyOverride = PCD_DISPLAY_POLICY_OVERRIDE;

inline constexpr EFI_GUID gDisplayConfigParameterTypeGuidValue = MakeGuid("18B95167-2ED8-447D-A65D-D0E5E6F5D989");
inline constexpr EFI_GUID gUserVgaSelectionVariableGuid = MakeGuid("59D1C24F-50F1-401A-B101-F33E0DAED443");

#define DISPLAY_OUTPUT_COUNT 6
#define DISPLAY_STATUS_BYTE_ADDRESS 0xFE802002ULL

// ACPI display output IDs: scheme bit 31, detectable bit 16, display type in 11..8.
#define DISPLAY_ID_INTERNAL_PANEL 0x80010400U
#define DISPLAY_ID_EXTERNAL_DIGITAL 0x80010300U
#define DISPLAY_ID_CRT 0x80010100U

#pragma pack(push, 1)
struct DISPLAY_OUTPUT_PRIORITY_BLOCK {
  UINT32 Reserved0;
  UINT32 DisplayId[DISPLAY_OUTPUT_COUNT];
  UINT8 Reserved1[40];
};
struct DISPLAY_SETTING_BLOCK {
  UINT8 Reserved0[8];
  UINT8 SettingValue;
  UINT8 Reserved1[75];
};
#pragma pack(pop)
static_assert(sizeof(DISPLAY_OUTPUT_PRIORITY_BLOCK) == 68);
static_assert(offsetof(DISPLAY_OUTPUT_PRIORITY_BLOCK, DisplayId) == 4);
static_assert(sizeof(DISPLAY_SETTING_BLOCK) == 84);
static_assert(offsetof(DISPLAY_SETTING_BLOCK, SettingValue) == 8);

extern "C" {

extern EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL mPlatformToDriverConfiguration;
// Query hands out its address; callers neither free nor change it.
extern const EFI_GUID DisplayConfigParameterTypeGuid;
extern const UINT32 mDefaultDisplayOutputList[DISPLAY_OUTPUT_COUNT];
// The platform's value for instance 1; 0 and 0xFF mean it has none to give.
extern UINT8 mDisplaySettingValue;

EFI_STATUS DisplayConfigEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
BOOLEAN IsSupportedGraphicsController(EFI_HANDLE ControllerHandle);
UINT8 GetDisplaySettingValue(VOID);
EFI_STATUS EFIAPI PlatformToDriverQuery(EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL *This,
                                        EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle, UINTN *Instance,
                                        EFI_GUID **ParameterTypeGuid, VOID **ParameterBlock,
                                        UINTN *ParameterBlockSize);
EFI_STATUS EFIAPI PlatformToDriverResponse(EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL *This,
                                           EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle, UINTN *Instance,
                                           EFI_GUID *ParameterTypeGuid, VOID *ParameterBlock,
                                           UINTN ParameterBlockSize,
                                           EFI_PLATFORM_CONFIGURATION_ACTION ConfigurationAction);

// Writes all six slots; falls back to defaults on every failure inside.
VOID FillDisplayOutputPriority(UINT32 *DisplayId);
EFI_STATUS BuildConnectorDisplayList(UINT32 **List, UINTN *Count);
EFI_STATUS GetUserDisplaySelection(UINT32 *DisplayId);
EFI_STATUS ReadDisplayStatusByte(BOOLEAN *InternalPanelFirst);

}  // extern "C"
