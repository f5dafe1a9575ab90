// EFI_PCI_IO_PROTOCOL, written from the UEFI specification.
#pragma once

#include "Uefi/Tables.h"

// Declares the interface through which a driver reaches one PCI device: polling, memory and I/O
// access through a BAR, and configuration space. The access functions share one calling pattern, a
// width, an offset, an element count and a buffer. Members without a typed signature are there to
// hold their slots.
inline constexpr EFI_GUID gEfiPciIoProtocolGuid = MakeGuid("4CF5B200-68B8-4CA5-9EEC-B23E3F50029A");

// The value is the base-2 logarithm of the element size in bytes: EfiPciIoWidthUint32 is 2, and 1
// << 2 is 4.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
};

struct EFI_PCI_IO_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_POLL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This,
                                                            EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                                            UINT64 Offset, UINT64 Mask, UINT64 Value,
                                                            UINT64 Delay, UINT64 *Result);
// Count is in elements of Width, not bytes, so Buffer must hold Count << Width bytes for these
// four widths.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID *Buffer);
// Configuration space has no BAR, hence no BarIndex; reading the 64-byte header with
// EfiPciIoWidthUint32 takes a Count of 16.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, VOID *Buffer);

struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  // From here the functions are untyped pointers; calling one needs its real signature declared
  // first.
  VOID *CopyMem;
  VOID *Map;
  VOID *Unmap;
  VOID *AllocateBuffer;
  VOID *FreeBuffer;
  VOID *Flush;
  VOID *GetLocation;
  VOID *Attributes;
  VOID *GetBarAttributes;
  VOID *SetBarAttributes;
  UINT64 RomSize;
  VOID *RomImage;
};
// Two poll pointers and two read/write pairs come first: 2 * 8 + 2 * 16 = 48.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 48);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 160);

// The standard PCI configuration header is 64 bytes.
#define PCI_CONFIG_HEADER_SIZE 64
