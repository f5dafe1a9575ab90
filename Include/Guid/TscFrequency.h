// The configuration table that publishes the TSC frequency: one UINT64, in Hz.
#pragma once

#include "Uefi/Types.h"

inline constexpr EFI_GUID gTscFrequencyTableGuid = MakeGuid("DBA6A7E3-BB57-4BE7-8AF8-D578DB7E5687");
