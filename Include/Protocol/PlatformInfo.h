// The platform information protocol: a platform component outside this driver. Only the
// member the driver calls and the connector table inside the block are fixed.
#pragma once

#include "Uefi/Tables.h"

inline constexpr EFI_GUID gPlatformInfoProtocolGuid = MakeGuid("3724CF01-00C2-9762-11B3-0EA8AA897200");

struct PLATFORM_INFO_PROTOCOL;
typedef VOID *(EFIAPI *PLATFORM_INFO_GET_INFO_BLOCK)(PLATFORM_INFO_PROTOCOL *This, UINT32 Signature);

#define PLATFORM_INFO_GET_INFO_BLOCK_INDEX 113

struct PLATFORM_INFO_PROTOCOL {
  VOID *Members[PLATFORM_INFO_GET_INFO_BLOCK_INDEX];
  PLATFORM_INFO_GET_INFO_BLOCK GetInfoBlock;
};
static_assert(offsetof(PLATFORM_INFO_PROTOCOL, GetInfoBlock) == 904);

#define DISPLAY_INFO_SIGNATURE 0x36324124U  // "$A26"
#define DISPLAY_CONNECTOR_TABLE_OFFSET 6740
#define DISPLAY_CONNECTOR_LAST_ENTRY 0x80000000U

#pragma pack(push, 1)
struct PLATFORM_DISPLAY_CONNECTOR {
  UINT32 Flags;
  UINT8 ConnectorType;
  UINT8 Other[7];
};
#pragma pack(pop)
static_assert(sizeof(PLATFORM_DISPLAY_CONNECTOR) == 12);
