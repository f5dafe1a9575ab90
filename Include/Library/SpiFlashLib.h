// SPI flash access on the AMD FCH: the SPI controller's command engine, flash
// arbitration with the PSP, identification of the fitted part (parallel ID, JEDEC ID,
// JESD216 SFDP) and the part catalogue walked at start-up.
#pragma once

#include <stddef.h>

#include "Uefi/Tables.h"

// FCH SPI controller registers.
inline constexpr UINTN SPI_BASE = 0xFEC10000;
inline constexpr UINTN SPI_CONTROL = SPI_BASE + 0x00;
inline constexpr UINTN SPI_FIFO_DATA = SPI_BASE + 0x0C;
inline constexpr UINTN SPI_FIFO_POINTER = SPI_BASE + 0x0D;
inline constexpr UINTN SPI_EXT_INDEX = SPI_BASE + 0x1E;
inline constexpr UINTN SPI_EXT_DATA = SPI_BASE + 0x1F;
inline constexpr UINTN SPI_FIFO_READ_POINTER = SPI_BASE + 0x4E;
inline constexpr UINT32 SPI_CONTROL_EXECUTE = 0x10000;
inline constexpr UINT32 SPI_CONTROL_FIFO_POINTER_CLEAR = 0x100000;
inline constexpr UINT32 SPI_CONTROL_BUSY_MASK = 0x80010000;
inline constexpr UINT8 SPI_EXT_TX_COUNT = 5;
inline constexpr UINT8 SPI_EXT_RX_COUNT = 6;
inline constexpr UINT8 SPI_FIFO_SIZE = 68;

// PSP mailbox semaphore, reached through the SMN index/data pair of bus 0 device 0.
inline constexpr UINTN SMN_INDEX = 0xF80000B8;
inline constexpr UINTN SMN_DATA = 0xF80000BC;
inline constexpr UINT32 PSP_SMN_BASE_REGISTER_OFFSET = 0x2E0;
inline constexpr UINT32 PSP_FLASH_SEMAPHORE_HOST_FLAG = 0x1055C;
inline constexpr UINT32 PSP_FLASH_SEMAPHORE_PSP_FLAG = 0x10560;
inline constexpr UINT32 PSP_FLASH_SEMAPHORE_TURN = 0x10564;
inline constexpr UINTN FCH_SMI_CONTROL = 0xFED80298;
inline constexpr UINT32 FCH_SMI_DISABLE = 0x80000000;

// Interface types of a catalogue entry.
enum : UINT32 {
  FlashTypeParallelUnlock = 0,
  FlashTypeParallelDirect = 1,
  FlashTypeParallelNoId = 2,
  FlashTypeSpi = 3,
};

inline constexpr UINT32 GENERIC_FLASH_PART_ID = 0x12345678;

// SPI_FLASH_INTERFACE.Flags
inline constexpr UINT32 SPI_FLAG_PAGE_WRITE = 1U << 3;
inline constexpr UINT32 SPI_FLAG_ID_LENGTH_SHIFT = 4;
inline constexpr UINT32 SPI_FLAG_ID_LENGTH = 7U << SPI_FLAG_ID_LENGTH_SHIFT;
inline constexpr UINT32 SPI_FLAG_NV_BLOCK_PROTECT = 1U << 10;

struct PARALLEL_FLASH_INTERFACE {
  UINT64 IdAddress;
  UINT64 CommandAddressA;
  UINT64 CommandAddressB;
};
static_assert(sizeof(PARALLEL_FLASH_INTERFACE) == 24);

struct SPI_FLASH_INTERFACE {
  UINT8 Commands[12];  // [0] read-ID opcode, [1] 4 KB erase opcode
  UINT32 Flags;
  UINT8 Parameters[4];
  UINT32 Size;
  UINT32 BlockSize;
  UINT32 Auxiliary;
};
static_assert(offsetof(SPI_FLASH_INTERFACE, Flags) == 12);
static_assert(offsetof(SPI_FLASH_INTERFACE, Size) == 20);
static_assert(offsetof(SPI_FLASH_INTERFACE, Auxiliary) == 28);
static_assert(sizeof(SPI_FLASH_INTERFACE) == 32);

struct FLASH_PART_RECORD {
  UINT32 InterfaceType;
  UINT32 Id;
  UINT32 Auxiliary;
  UINT8 SizeCode;
  UINT8 Info1[32];
  UINT8 Info2[32];
  UINT16 BlockSize256;
  UINT16 BlockCount;
  UINT16 Reserved;
  VOID *Interface;
};
static_assert(offsetof(FLASH_PART_RECORD, SizeCode) == 12);
static_assert(offsetof(FLASH_PART_RECORD, Info1) == 13);
static_assert(offsetof(FLASH_PART_RECORD, Info2) == 45);
static_assert(offsetof(FLASH_PART_RECORD, BlockSize256) == 78);
static_assert(offsetof(FLASH_PART_RECORD, Reserved) == 82);
static_assert(offsetof(FLASH_PART_RECORD, Interface) == 88);
static_assert(sizeof(FLASH_PART_RECORD) == 96);

// Catalogue entry layouts as the PCDs hold them.
inline constexpr UINTN FLASH_MAIN_ENTRY_SIZE = 16;
inline constexpr UINTN FLASH_INFO_SIZE = 32;
inline constexpr UINTN FLASH_PARALLEL_INTERFACE_ENTRY_SIZE = 28;
inline constexpr UINTN FLASH_SPI_INTERFACE_ENTRY_SIZE = 40;
inline constexpr UINTN FLASH_STAGING_DATA_SIZE = FLASH_MAIN_ENTRY_SIZE + 2 * FLASH_INFO_SIZE;

// Byte offsets of the fields inside the entries.
inline constexpr UINTN FLASH_MAIN_INTERFACE_TYPE = 0;
inline constexpr UINTN FLASH_MAIN_ID = 4;
inline constexpr UINTN FLASH_MAIN_AUXILIARY = 8;
inline constexpr UINTN FLASH_MAIN_BLOCK_SIZE256 = 12;
inline constexpr UINTN FLASH_MAIN_BLOCK_COUNT = 14;
inline constexpr UINTN FLASH_PARALLEL_ID_ADDRESS = 4;
inline constexpr UINTN FLASH_PARALLEL_COMMAND_ADDRESS_A = 12;
inline constexpr UINTN FLASH_PARALLEL_COMMAND_ADDRESS_B = 20;
inline constexpr UINTN FLASH_SPI_COMMANDS = 4;
inline constexpr UINTN FLASH_SPI_FLAG_BYTES = 16;  // seven bytes, one setting each
inline constexpr UINTN FLASH_SPI_PARAMETERS = 24;
inline constexpr UINTN FLASH_SPI_BLOCK_SIZE = 32;
inline constexpr UINTN FLASH_SPI_AUXILIARY = 36;

// A candidate as copied out of the PCDs, before the record is built from it.
struct FLASH_PART_STAGING {
  UINT8 Data[FLASH_STAGING_DATA_SIZE];  // main entry, Info1 at 16, Info2 at 48
  UINT8 ParallelInterface[FLASH_PARALLEL_INTERFACE_ENTRY_SIZE];
  UINT8 SpiInterface[FLASH_SPI_INTERFACE_ENTRY_SIZE];
};
static_assert(sizeof(FLASH_PART_STAGING) == 148);

// Catalogue tokens.
inline constexpr UINTN PcdSelectedFlashPartToken = 0x20000001;
inline constexpr UINTN GENERIC_FLASH_PART_TOKEN = GENERIC_FLASH_PART_ID;

extern "C" {

extern FLASH_PART_RECORD *mActiveFlashPart;
extern FLASH_PART_RECORD mFlashPartRecord;
extern PARALLEL_FLASH_INTERFACE mParallelFlashInterface;
extern SPI_FLASH_INTERFACE mSpiFlashInterface;
extern FLASH_PART_STAGING mFlashPartStaging;
extern UINT8 mSfdpValid;
extern UINT8 mSfdpErase64KOpcode;
extern UINT8 mSfdpErase64KSizeShift;
extern UINT32 mSavedSmiControl;

// Command engine. EFI_BAD_BUFFER_SIZE for TxCount above 68 (nothing sent), else
// EFI_SUCCESS; *RxCount comes back as the bytes received when any were read out.
EFI_STATUS SpiExecuteCommand(UINT8 Opcode, const UINT8 *TxBuffer, UINT8 TxCount, UINT8 *RxBuffer, UINT8 *RxCount);
EFI_STATUS SpiStartCommand(UINT8 Opcode, UINT8 TxCount, UINT8 RxCount);
VOID SpiFillFifo(UINT8 Count, const UINT8 *Buffer);
VOID SpiDrainFifo(UINT8 Skip, UINT8 Count, UINT8 *Buffer);
VOID SpiResetFifoPointer(VOID);
// The four transmit bytes of a 24-bit address, to be stored little-endian.
UINT32 SpiEncodeAddress(UINT32 Address);

// Arbitration with the PSP.
BOOLEAN CpuSignatureMatches(UINT32 Signature);
BOOLEAN FindPspMmioBase(UINT32 *Base);
EFI_STATUS AcquireFlashAccess(VOID);
EFI_STATUS ReleaseFlashAccess(VOID);

// Identification of *mActiveFlashPart.
EFI_STATUS IdentifyFlashPart(VOID);
EFI_STATUS IdentifyParallelUnlockPart(VOID);
EFI_STATUS IdentifyParallelDirectPart(VOID);
EFI_STATUS IdentifySpiPart(FLASH_PART_RECORD *Record);
EFI_STATUS DiscoverSfdpParameters(FLASH_PART_RECORD *Record, UINT8 *Erase64KOpcode, UINT8 *Erase64KSizeShift);
EFI_STATUS SpiReadSfdp(UINT32 Address, UINT8 Count, UINT8 *Buffer);
UINT8 FlashSizeToCode(UINT32 Size);

// The catalogue walk (start-up step) and its finaliser.
VOID SelectFlashPart(VOID);
VOID UnregisterActiveFlashPart(VOID);
FLASH_PART_STAGING *TryFlashCatalogueEntry(UINTN *Token);
EFI_STATUS BuildFlashPartRecord(const FLASH_PART_STAGING *Staging);

}  // extern "C"
