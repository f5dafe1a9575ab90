// The platform information protocol with a display information block: an eDP panel,
// a DisplayPort and an HDMI output, and a VGA connector as the last entry. Only the
// member the display driver calls is populated; the others stay NULL.
#include "Library/Memory.h"
#include "PlatformStub.h"
#include "Protocol/PlatformInfo.h"

namespace {

struct ConnectorRow {
  UINT32 Flags;
  UINT8 Type;
};

// Type codes: 1 internal panel, 0 and 4 external digital, 9 CRT.
constexpr ConnectorRow kConnectors[] = {
    {0x00000001, 1},
    {0x00000001, 0},
    {0x00000001, 4},
    {DISPLAY_CONNECTOR_LAST_ENTRY, 9},
};
constexpr UINTN kConnectorCount = sizeof kConnectors / sizeof kConnectors[0];

alignas(8) UINT8 mDisplayInfoBlock[DISPLAY_CONNECTOR_TABLE_OFFSET + kConnectorCount * sizeof(PLATFORM_DISPLAY_CONNECTOR)];

VOID *EFIAPI GetInfoBlock(PLATFORM_INFO_PROTOCOL *, UINT32 Signature) {
  return Signature == DISPLAY_INFO_SIGNATURE ? mDisplayInfoBlock : nullptr;
}

PLATFORM_INFO_PROTOCOL mPlatformInfo = {{}, GetInfoBlock};

}  // namespace

EFI_STATUS InstallStubPlatformInfo(PLATFORM_STUB_INFO_PROTOCOL *) {
  for (UINTN i = 0; i < kConnectorCount; ++i) {
    UINT8 *entry = mDisplayInfoBlock + DISPLAY_CONNECTOR_TABLE_OFFSET + i * sizeof(PLATFORM_DISPLAY_CONNECTOR);
    WriteLe32(entry, kConnectors[i].Flags);
    entry[4] = kConnectors[i].Type;
  }
  EFI_HANDLE handle = nullptr;
  return mStubBootServices->InstallProtocolInterface(&handle, &gPlatformInfoProtocolGuid, EFI_NATIVE_INTERFACE,
                                                     &mPlatformInfo);
}
