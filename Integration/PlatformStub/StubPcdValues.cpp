// This platform's dynamic PCDs. Addresses of data the stub lays out at start are
// filled in by the piece that lays it out.
#include "StubPcd.h"

#include "Guid/PcdTokenSpaces.h"

namespace {

constexpr EFI_GUID kFlashMapTokenSpaceGuid = MakeGuid("C51F1883-DF00-4F6A-08A0-369F6098FDAF");
constexpr EFI_GUID kBootScriptTokenSpaceGuid = MakeGuid("A1AFF049-FDEB-442A-B320-13AB4CB72BBC");

}  // namespace

StubPcdEntry mStubPcds[] = {
    // No flash part choice stored yet.
    {&gFlashPartCatalogueTokenSpaceGuid, 0x20000001, StubPcdKind::U32, 0, nullptr, 0, 0},
    // Flash device map address; 0 while the stub lays out no map.
    {&kFlashMapTokenSpaceGuid, 0x30000017, StubPcdKind::U64, 0, nullptr, 0, 0},
    // Boot script state record addresses, 0 until a module creates them.
    {&kBootScriptTokenSpaceGuid, 0x30000, StubPcdKind::U64, 0, nullptr, 0, 0},
    {&kBootScriptTokenSpaceGuid, 0x30001, StubPcdKind::U64, 0, nullptr, 0, 0},
};
const UINTN mStubPcdCount = sizeof mStubPcds / sizeof mStubPcds[0];
