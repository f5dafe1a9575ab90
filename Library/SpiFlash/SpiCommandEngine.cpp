// One command at a time through the FCH SPI controller. The controller holds all the
// state; callers hold flash access (arbitration) around every command. The 68-byte
// FIFO is shared: transmitted bytes first, received bytes after them. Waits have no
// time limit: the controller is expected to finish every command.
#include "Library/CpuLib.h"
#include "Library/EnvironmentLib.h"
#include "Library/SpiFlashLib.h"

namespace {

constexpr UINT16 kPostCodePort = 0x80;
constexpr UINTN kFifoPointerLastBit = 2;

// The port-80 read gives the bus a moment between controller accesses.
VOID SpiIoDelay() { (VOID) IoRead8(kPostCodePort); }

VOID SpiWaitIdle() {
  UINT32 control;
  do {
    control = MmioRead32(SPI_CONTROL);
    SpiIoDelay();
  } while ((control & SPI_CONTROL_BUSY_MASK) != 0);
}

VOID SpiWriteExtended(UINT8 Index, UINT8 Value) {
  (VOID) MmioWrite8(SPI_EXT_INDEX, Index);
  (VOID) MmioWrite8(SPI_EXT_DATA, Value);
  (VOID) MmioRead8(SPI_EXT_DATA);
}

}  // namespace

extern "C" {

UINT32 SpiEncodeAddress(UINT32 Address) { return __builtin_bswap32(Address << 8); }

VOID SpiResetFifoPointer(VOID) {
  do {
    (VOID) MmioOr32(SPI_CONTROL, SPI_CONTROL_FIFO_POINTER_CLEAR);
  } while (MmioBitFieldRead8(SPI_FIFO_POINTER, 0, kFifoPointerLastBit) != 0);
}

VOID SpiFillFifo(UINT8 Count, const UINT8 *Buffer) {
  SpiResetFifoPointer();
  for (UINT8 i = 0; i < Count; ++i) (VOID) MmioWrite8(SPI_FIFO_DATA, Buffer[i]);
}

VOID SpiDrainFifo(UINT8 Skip, UINT8 Count, UINT8 *Buffer) {
  SpiResetFifoPointer();
  // The echo of the transmitted bytes occupies the front of the FIFO.
  while (MmioRead8(SPI_FIFO_READ_POINTER) != Skip) (VOID) MmioRead8(SPI_FIFO_DATA);
  for (UINT8 i = 0; i < Count; ++i) Buffer[i] = MmioRead8(SPI_FIFO_DATA);
}

EFI_STATUS SpiStartCommand(UINT8 Opcode, UINT8 TxCount, UINT8 RxCount) {
  SpiWaitIdle();
  SpiWriteExtended(SPI_EXT_TX_COUNT, TxCount);
  SpiWriteExtended(SPI_EXT_RX_COUNT, RxCount);
  SpiIoDelay();
  (VOID) MmioWrite8(SPI_CONTROL, Opcode);
  SpiIoDelay();
  (VOID) MmioOr32(SPI_CONTROL, SPI_CONTROL_EXECUTE);
  SpiWaitIdle();
  return EFI_SUCCESS;
}

EFI_STATUS SpiExecuteCommand(UINT8 Opcode, const UINT8 *TxBuffer, UINT8 TxCount, UINT8 *RxBuffer, UINT8 *RxCount) {
  if (TxCount > SPI_FIFO_SIZE) return EFI_BAD_BUFFER_SIZE;
  const UINT8 wanted = (RxCount != nullptr) ? *RxCount : 0;
  const UINT8 room = static_cast<UINT8>(SPI_FIFO_SIZE - TxCount);
  const UINT8 actual = (wanted < room) ? wanted : room;
  const UINT8 remainder = static_cast<UINT8>(wanted - actual);

  if (TxCount != 0 && TxBuffer != nullptr) SpiFillFifo(TxCount, TxBuffer);
  (VOID) SpiStartCommand(Opcode, TxCount, actual);
  if (actual != 0 && RxBuffer != nullptr) {
    SpiDrainFifo(TxCount, actual, RxBuffer);
    *RxCount = static_cast<UINT8>(*RxCount - remainder);
  }
  return EFI_SUCCESS;
}

}  // extern "C"
