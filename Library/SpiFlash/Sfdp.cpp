// JESD216 Serial Flash Discoverable Parameters: the SFDP header and the basic flash
// parameter table of the generic SPI part. Only the first parameter header is looked
// at; it is taken to describe the basic table. Bytes are read into zeroed storage, at
// most the 16 dwords this driver uses, so a shorter table reads as zeros beyond its end.
#include "Library/Memory.h"
#include "Library/SpiFlashLib.h"

namespace {

constexpr UINT8 kReadSfdpOpcode = 0x5A;
constexpr UINT8 kSfdpAddressBytes = 4;  // three address bytes and one dummy byte
constexpr UINT32 kSfdpSignature = 0x50444653;  // "SFDP"

// SFDP header (16 bytes: the header and the first parameter header).
constexpr UINTN kHeaderSize = 16;
constexpr UINTN kHeaderSignature = 0;
constexpr UINTN kFirstTableLength = 11;   // in dwords
constexpr UINTN kFirstTablePointer = 12;  // 24 bits, little-endian
constexpr UINT8 kMaxTableDwords = 16;

// Basic flash parameter table, by 1-based dword as JESD216 numbers them.
constexpr UINTN Dword(UINTN Number) { return 4 * (Number - 1); }
constexpr UINTN kEraseAndWrite = Dword(1);       // byte 0: erase size, granularity, volatility
constexpr UINTN k4KEraseOpcode = Dword(1) + 1;
constexpr UINTN kDensity = Dword(2);
constexpr UINTN kEraseTypes = Dword(8);          // four (size exponent, opcode) pairs
constexpr UINT8 kEraseTypeCount = 4;
constexpr UINT8 kUniform4KEraseMask = 0x3;
constexpr UINT8 kUniform4KErase = 0x1;
constexpr UINT8 kWriteGranularity64 = 1U << 2;
constexpr UINT8 kVolatileBlockProtect = 1U << 3;
constexpr UINT8 k64KEraseExponent = 0x10;
constexpr UINT32 k4KBlock = 0x1000;
constexpr UINT32 kDensityIsExponent = 0x80000000;
constexpr UINT32 kMaxSizeExponentBits = 34;  // 2^34 bits is the largest size a UINT32 holds

constexpr UINTN kBufferSize = kHeaderSize + 4 * kMaxTableDwords;

UINT32 SizeFromDensity(UINT32 Density) {
  if ((Density & kDensityIsExponent) == 0) return static_cast<UINT32>((UINT64{Density} + 1) / 8);
  const UINT32 bitsExponent = Density & ~kDensityIsExponent;
  if (bitsExponent > kMaxSizeExponentBits) return 0;  // does not fit: no usable size
  return static_cast<UINT32>((UINT64{1} << bitsExponent) / 8);
}

}  // namespace

extern "C" {

EFI_STATUS SpiReadSfdp(UINT32 Address, UINT8 Count, UINT8 *Buffer) {
  while (Count != 0) {
    UINT8 address[kSfdpAddressBytes];
    WriteLe32(address, SpiEncodeAddress(Address));
    UINT8 got = Count;
    if (EFI_ERROR(SpiExecuteCommand(kReadSfdpOpcode, address, kSfdpAddressBytes, Buffer, &got))) {
      return EFI_DEVICE_ERROR;
    }
    Count = static_cast<UINT8>(Count - got);
    Address += got;
    Buffer += got;
  }
  return EFI_SUCCESS;
}

EFI_STATUS DiscoverSfdpParameters(FLASH_PART_RECORD *Record, UINT8 *Erase64KOpcode, UINT8 *Erase64KSizeShift) {
  if (Record == nullptr) return EFI_UNSUPPORTED;
  SPI_FLASH_INTERFACE *spi = static_cast<SPI_FLASH_INTERFACE *>(Record->Interface);

  UINT8 buffer[kBufferSize];
  ZeroMem(buffer, sizeof buffer);
  if (EFI_ERROR(SpiReadSfdp(0, kHeaderSize, buffer))) return EFI_DEVICE_ERROR;
  const ByteView header(buffer, kHeaderSize);
  if (header.U32(kHeaderSignature) != kSfdpSignature) return EFI_UNSUPPORTED;

  // The whole 24-bit pointer: a basic table may lie at 0x100 or above.
  const UINT32 tableAddress = static_cast<UINT32>(header.U8(kFirstTablePointer)) |
                              (static_cast<UINT32>(header.U8(kFirstTablePointer + 1)) << 8) |
                              (static_cast<UINT32>(header.U8(kFirstTablePointer + 2)) << 16);
  UINT8 dwords = header.U8(kFirstTableLength);
  if (dwords > kMaxTableDwords) dwords = kMaxTableDwords;
  if (EFI_ERROR(SpiReadSfdp(tableAddress, static_cast<UINT8>(4 * dwords), buffer + kHeaderSize))) {
    return EFI_DEVICE_ERROR;
  }

  const ByteView table(buffer + kHeaderSize, 4 * kMaxTableDwords);
  const UINT8 first = table.U8(kEraseAndWrite);
  if ((first & kUniform4KEraseMask) == kUniform4KErase) spi->BlockSize = k4KBlock;
  spi->Flags = (spi->Flags & ~SPI_FLAG_PAGE_WRITE) | ((first & kWriteGranularity64) ? SPI_FLAG_PAGE_WRITE : 0);
  spi->Flags = (spi->Flags & ~SPI_FLAG_NV_BLOCK_PROTECT) | ((first & kVolatileBlockProtect) ? 0 : SPI_FLAG_NV_BLOCK_PROTECT);
  spi->Commands[1] = table.U8(k4KEraseOpcode);
  for (UINT8 i = 0; i < kEraseTypeCount; ++i) {
    if (table.U8(kEraseTypes + 2 * i) == k64KEraseExponent) {
      *Erase64KOpcode = table.U8(kEraseTypes + 2 * i + 1);
      *Erase64KSizeShift = k64KEraseExponent;
      break;
    }
  }
  mSfdpValid = 1;
  spi->Size = SizeFromDensity(table.U32(kDensity));
  return EFI_SUCCESS;
}

}  // extern "C"
