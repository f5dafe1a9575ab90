// Event groups and PI protocols announced by the boot phases.
#pragma once

#include "Uefi/Types.h"

// Identifiers for boot-phase signals of two kinds: the first two name event groups, joined through
// CreateEventEx, while the others are protocols whose installation is itself the signal.
inline constexpr EFI_GUID gEfiEventExitBootServicesGuid = MakeGuid("27ABF055-B1B8-4C26-8048-748F37BAA2DF");
inline constexpr EFI_GUID gEfiEventReadyToBootGuid = MakeGuid("7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B");
inline constexpr EFI_GUID gEfiDxeSmmReadyToLockProtocolGuid = MakeGuid("60FF8964-E906-41D0-AFED-F241E974E08E");
// Published in the SMM protocol database, so a notify registered through boot services misses it;
// the DXE protocol above is the one seen there.
inline constexpr EFI_GUID gEfiSmmReadyToLockProtocolGuid = MakeGuid("47B7FA8C-F4BD-4AF6-8200-333086F0D2C8");
inline constexpr EFI_GUID gSmmExitBootServicesProtocolGuid = MakeGuid("296EB418-C4C8-4E05-AB59-39E8AF56F00A");
inline constexpr EFI_GUID gSmmLegacyBootProtocolGuid = MakeGuid("85A8AB57-0644-4110-850F-981322047070");
