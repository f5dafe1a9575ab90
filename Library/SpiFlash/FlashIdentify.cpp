// Is the part that the active record describes the one fitted? Parallel parts answer
// a 16-bit ID word in ID mode; SPI parts their JEDEC ID; the generic SPI part is not
// compared at all but learnt from its SFDP tables. Every run holds the flash.
#include "Library/CpuLib.h"
#include "Library/SpiFlashLib.h"

namespace {

constexpr UINT8 kParallelUnlock1 = 0xAA;
constexpr UINT8 kParallelUnlock2 = 0x55;
constexpr UINT8 kParallelIdMode = 0x90;
constexpr UINT8 kParallelUnlockExit = 0xF0;
constexpr UINT8 kParallelDirectExit = 0xFF;
constexpr UINT16 kIdWordMask = 0xFFFF;

// Size codes 1 to 10 are the powers of two from 128 KiB to 64 MiB.
constexpr UINT32 kCode1Size = 0x20000;
constexpr UINT8 kLargestSizeCode = 10;
constexpr UINT8 kUnknownSizeCode = 0xFF;

const PARALLEL_FLASH_INTERFACE *ParallelOf(const FLASH_PART_RECORD *Record) {
  return static_cast<const PARALLEL_FLASH_INTERFACE *>(Record->Interface);
}

// The ID word read is compared with bits 15:0 of the expected value only.
EFI_STATUS MatchIdWord(UINT16 Word, UINT32 Id) {
  return (Word == (Id & kIdWordMask)) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

}  // namespace

extern "C" {

FLASH_PART_RECORD *mActiveFlashPart = nullptr;
FLASH_PART_RECORD mFlashPartRecord = {};
// Kept in the shipped image although nothing in it reads them back: they are the
// driver's record of the SFDP outcome (tests read them by name; no platform can).
__attribute__((used)) UINT8 mSfdpValid = 0;
__attribute__((used)) UINT8 mSfdpErase64KOpcode = 0;
UINT8 mSfdpErase64KSizeShift = 0;

UINT8 FlashSizeToCode(UINT32 Size) {
  UINT32 codeSize = kCode1Size;
  for (UINT8 code = 1; code <= kLargestSizeCode; ++code, codeSize <<= 1) {
    if (codeSize == Size) return code;
  }
  return kUnknownSizeCode;
}

EFI_STATUS IdentifyParallelUnlockPart(VOID) {
  if (mActiveFlashPart->InterfaceType != FlashTypeParallelUnlock) return EFI_UNSUPPORTED;
  const PARALLEL_FLASH_INTERFACE *p = ParallelOf(mActiveFlashPart);
  (VOID) MmioWrite8(p->CommandAddressA, kParallelUnlock1);
  (VOID) MmioWrite8(p->CommandAddressB, kParallelUnlock2);
  (VOID) MmioWrite8(p->CommandAddressA, kParallelIdMode);
  const UINT16 word = MmioRead16(p->IdAddress);
  (VOID) MmioWrite8(p->CommandAddressA, kParallelUnlockExit);
  return MatchIdWord(word, mActiveFlashPart->Id);
}

EFI_STATUS IdentifyParallelDirectPart(VOID) {
  const PARALLEL_FLASH_INTERFACE *p = ParallelOf(mActiveFlashPart);
  (VOID) MmioWrite8(p->IdAddress, kParallelIdMode);
  const UINT16 word = MmioRead16(p->IdAddress);
  (VOID) MmioWrite8(p->IdAddress, kParallelDirectExit);
  return MatchIdWord(word, mActiveFlashPart->Id);
}

EFI_STATUS IdentifySpiPart(FLASH_PART_RECORD *Record) {
  if (Record == nullptr) return EFI_UNSUPPORTED;
  SPI_FLASH_INTERFACE *spi = static_cast<SPI_FLASH_INTERFACE *>(Record->Interface);
  if (Record->Id == GENERIC_FLASH_PART_ID) {
    const EFI_STATUS status = DiscoverSfdpParameters(Record, &mSfdpErase64KOpcode, &mSfdpErase64KSizeShift);
    if (!EFI_ERROR(status)) {
      Record->SizeCode = FlashSizeToCode(spi->Size);
      Record->BlockSize256 = static_cast<UINT16>(spi->BlockSize / 256);
      // A generic entry without a block size and without uniform 4 KB erase has
      // nothing to count blocks by.
      Record->BlockCount = static_cast<UINT16>(spi->BlockSize != 0 ? spi->Size / spi->BlockSize : 0);
      mSfdpValid = 1;
    }
    return status;
  }

  UINT8 count = static_cast<UINT8>((spi->Flags >> SPI_FLAG_ID_LENGTH_SHIFT) & 0x3);
  UINT8 value[4] = {0, 0, 0, 0};
  if (EFI_ERROR(SpiExecuteCommand(spi->Commands[0], nullptr, 0, value, &count))) return EFI_DEVICE_ERROR;
  const UINT32 id = static_cast<UINT32>(value[0]) | (static_cast<UINT32>(value[1]) << 8) |
                    (static_cast<UINT32>(value[2]) << 16) | (static_cast<UINT32>(value[3]) << 24);
  return (id == Record->Id) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS IdentifyFlashPart(VOID) {
  const EFI_STATUS acquired = AcquireFlashAccess();
  if (EFI_ERROR(acquired)) return acquired;
  EFI_STATUS status;
  switch (mActiveFlashPart->InterfaceType) {
    case FlashTypeParallelUnlock:
      status = IdentifyParallelUnlockPart();
      break;
    case FlashTypeParallelDirect:
      status = IdentifyParallelDirectPart();
      break;
    case FlashTypeSpi:
      status = IdentifySpiPart(mActiveFlashPart);
      break;
    default:
      status = EFI_UNSUPPORTED;
      break;
  }
  (VOID) ReleaseFlashAccess();
  return status;
}

}  // extern "C"
