// The flash part catalogue: three parallel parts of the direct kind, whose
// identification word lives in RAM. Entering ID mode would write 0x90 to the word's
// low byte, so each word holds the high byte of its part's Id and the second part
// would answer. RAM is outside the memory-mapped flash window, so the driver skips
// every entry untouched. No part needs the SPI controller.
#include "Library/Memory.h"
#include "PlatformStub.h"
#include "StubPcd.h"

UINT8 mStubFlashMainEntries[STUB_FLASH_PART_COUNT][FLASH_MAIN_ENTRY_SIZE];
UINT8 mStubFlashInterfaceEntries[STUB_FLASH_PART_COUNT][FLASH_PARALLEL_INTERFACE_ENTRY_SIZE];

namespace {

// The interface entry holds PARALLEL_FLASH_INTERFACE from its IdAddress on.
constexpr UINTN kInterfaceRecordOffset = FLASH_PARALLEL_ID_ADDRESS;

constexpr UINT8 kIdHighByte = 0xBF;

struct CatalogueRow {
  UINT32 Id;
};
// The first Id's high byte differs from the word's, so that part would not answer.
constexpr CatalogueRow kParts[STUB_FLASH_PART_COUNT] = {{0x4A90}, {0xBF90}, {0xBF90}};

// 64 KB blocks, 64 of them: a 4 MB part.
constexpr UINT16 kBlockSize256 = 0x100;
constexpr UINT16 kBlockCount = 0x40;

alignas(8) UINT16 mIdWords[STUB_FLASH_PART_COUNT];

VOID PutLe16(UINT8 *p, UINT16 v) {
  p[0] = static_cast<UINT8>(v);
  p[1] = static_cast<UINT8>(v >> 8);
}

}  // namespace

EFI_STATUS InstallStubFlashCatalogue(PLATFORM_STUB_INFO_PROTOCOL *Info) {
  for (UINTN i = 0; i < STUB_FLASH_PART_COUNT; ++i) {
    mIdWords[i] = static_cast<UINT16>(kIdHighByte << 8);
    UINT8 *main = mStubFlashMainEntries[i];
    ZeroMem(main, FLASH_MAIN_ENTRY_SIZE);
    main[FLASH_MAIN_INTERFACE_TYPE] = static_cast<UINT8>(FlashTypeParallelDirect);
    WriteLe32(main + FLASH_MAIN_ID, kParts[i].Id);
    WriteLe32(main + FLASH_MAIN_AUXILIARY, 0);
    PutLe16(main + FLASH_MAIN_BLOCK_SIZE256, kBlockSize256);
    PutLe16(main + FLASH_MAIN_BLOCK_COUNT, kBlockCount);

    PARALLEL_FLASH_INTERFACE parallel = {};
    parallel.IdAddress = reinterpret_cast<UINT64>(&mIdWords[i]);
    // Direct parts take no command sequence; the addresses are never written.
    parallel.CommandAddressA = parallel.IdAddress;
    parallel.CommandAddressB = parallel.IdAddress;
    UINT8 *interface = mStubFlashInterfaceEntries[i];
    ZeroMem(interface, FLASH_PARALLEL_INTERFACE_ENTRY_SIZE);
    CopyMem(interface + kInterfaceRecordOffset, &parallel, sizeof parallel);
  }
  static_assert(kInterfaceRecordOffset + sizeof(PARALLEL_FLASH_INTERFACE) == FLASH_PARALLEL_INTERFACE_ENTRY_SIZE);
  Info->FlashPartIdWords = mIdWords;
  return EFI_SUCCESS;
}
