// This platform's dynamic PCDs, in GetNextToken order within each token space.
// Addresses of data the stub lays out at start are filled in by the piece that lays
// it out.
#include "Guid/BootScript.h"
#include "Guid/FlashMap.h"
#include "Guid/PcdTokenSpaces.h"
#include "StubPcd.h"

namespace {

constexpr UINTN kMainSize = FLASH_MAIN_ENTRY_SIZE;
constexpr UINTN kInterfaceSize = FLASH_PARALLEL_INTERFACE_ENTRY_SIZE;

}  // namespace

StubPcdEntry mStubPcds[] = {
    // The catalogue: no choice stored yet, then three parallel parts. No generic SPI
    // entry: its SFDP discovery would wait on a SPI controller that QEMU does not have.
    {&gFlashPartCatalogueTokenSpaceGuid, PcdSelectedFlashPartToken, StubPcdKind::U32, 0, nullptr, 0, 0},
    {&gFlashPartCatalogueTokenSpaceGuid, STUB_FLASH_PART_FIRST_TOKEN + 0, StubPcdKind::Ptr, 0, mStubFlashMainEntries[0],
     kMainSize, kMainSize},
    {&gFlashPartCatalogueTokenSpaceGuid, STUB_FLASH_PART_FIRST_TOKEN + 1, StubPcdKind::Ptr, 0, mStubFlashMainEntries[1],
     kMainSize, kMainSize},
    {&gFlashPartCatalogueTokenSpaceGuid, STUB_FLASH_PART_FIRST_TOKEN + 2, StubPcdKind::Ptr, 0, mStubFlashMainEntries[2],
     kMainSize, kMainSize},
    {&gFlashPartInterfaceTokenSpaceGuid, STUB_FLASH_PART_FIRST_TOKEN + 0, StubPcdKind::Ptr, 0,
     mStubFlashInterfaceEntries[0], kInterfaceSize, kInterfaceSize},
    {&gFlashPartInterfaceTokenSpaceGuid, STUB_FLASH_PART_FIRST_TOKEN + 1, StubPcdKind::Ptr, 0,
     mStubFlashInterfaceEntries[1], kInterfaceSize, kInterfaceSize},
    {&gFlashPartInterfaceTokenSpaceGuid, STUB_FLASH_PART_FIRST_TOKEN + 2, StubPcdKind::Ptr, 0,
     mStubFlashInterfaceEntries[2], kInterfaceSize, kInterfaceSize},
    // Flash device map address; set by the piece that lays out the map.
    {&gFlashMapTokenSpaceGuid, kPcdFlashDeviceMapAddressToken, StubPcdKind::U64, 0, nullptr, 0, 0},
    // Boot script state record addresses, 0 until a module creates them.
    {&gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE_ADDRESS, StubPcdKind::U64, 0, nullptr, 0, 0},
    {&gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS, StubPcdKind::U64, 0, nullptr, 0, 0},
};
const UINTN mStubPcdCount = sizeof mStubPcds / sizeof mStubPcds[0];
