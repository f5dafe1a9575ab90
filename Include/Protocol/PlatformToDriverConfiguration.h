// EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL, written from the UEFI specification.
#pragma once

#include "Uefi/Tables.h"

// Declares the protocol by which a driver asks the platform for configuration parameters and then
// reports what came of them. Query hands out a typed parameter block, and Response names the same
// block again together with an action code. The client's string checks look this GUID up as
// evidence that start-up completed.
inline constexpr EFI_GUID gEfiPlatformToDriverConfigurationProtocolGuid =
    MakeGuid("642CD590-8059-4C0A-A958-C5EC07D23C4B");

enum EFI_PLATFORM_CONFIGURATION_ACTION : UINT32 {
  EfiPlatformConfigurationActionNone = 0,
  EfiPlatformConfigurationActionStopController = 1,
  EfiPlatformConfigurationActionRestartController = 2,
  EfiPlatformConfigurationActionRestartPlatform = 3,
  EfiPlatformConfigurationActionNvramFailed = 4,
  EfiPlatformConfigurationActionUnsupportedGuid = 5,
};

struct EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL;

// The type GUID, block and size are returned through pointers, while Instance is passed by pointer
// so that it can select a block.
typedef EFI_STATUS(EFIAPI *EFI_PLATFORM_TO_DRIVER_CONFIGURATION_QUERY)(
    EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
    UINTN *Instance, EFI_GUID **ParameterTypeGuid, VOID **ParameterBlock, UINTN *ParameterBlockSize);

// Here the GUID, block and size go in by value, as Query returned them.
typedef EFI_STATUS(EFIAPI *EFI_PLATFORM_TO_DRIVER_CONFIGURATION_RESPONSE)(
    EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
    UINTN *Instance, EFI_GUID *ParameterTypeGuid, VOID *ParameterBlock, UINTN ParameterBlockSize,
    EFI_PLATFORM_CONFIGURATION_ACTION ConfigurationAction);

struct EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL {
  EFI_PLATFORM_TO_DRIVER_CONFIGURATION_QUERY Query;
  EFI_PLATFORM_TO_DRIVER_CONFIGURATION_RESPONSE Response;
};
static_assert(sizeof(EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL) == 16);
