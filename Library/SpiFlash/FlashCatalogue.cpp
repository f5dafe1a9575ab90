// The flash part catalogue in the PCD database: a main entry per part (catalogue
// space), its interface entry and two info fields (three more spaces, same token
// number), and the generic SPI entry learnt through SFDP as the last resort. The
// winner's token number is stored for the next selection to start from.
//
// Every value is copied into staging storage of a fixed size first: the storage is
// cleared before each copy and a longer value is cut to it.
#include "Guid/PcdTokenSpaces.h"
#include "Library/Memory.h"
#include "Library/EnvironmentLib.h"
#include "Library/RuntimeRegistrationLib.h"
#include "Library/SpiFlashLib.h"

namespace {

constexpr UINTN kInfo1Offset = FLASH_MAIN_ENTRY_SIZE;
constexpr UINTN kInfo2Offset = FLASH_MAIN_ENTRY_SIZE + FLASH_INFO_SIZE;
constexpr UINTN kSpiCommandCount = 12;
constexpr UINTN kSpiParameterCount = 4;
// Flag bytes of the entry and where each lands in SPI_FLASH_INTERFACE.Flags.
struct FlagField {
  UINT8 Offset;
  UINT8 Mask;
  UINT8 Shift;
};
constexpr FlagField kSpiFlagFields[] = {
    {FLASH_SPI_FLAG_BYTES + 0, 0x1, 0},  {FLASH_SPI_FLAG_BYTES + 1, 0x1, 1},
    {FLASH_SPI_FLAG_BYTES + 2, 0x1, 2},  {FLASH_SPI_FLAG_BYTES + 3, 0x1, 3},   // bit 3: page write
    {FLASH_SPI_FLAG_BYTES + 4, 0x7, 4},                                        // bits 6:4: ID length
    {FLASH_SPI_FLAG_BYTES + 5, 0x7, 7},  {FLASH_SPI_FLAG_BYTES + 6, 0x1, 10},  // bit 10: NV block protect
};

// Parallel parts answer in the memory-mapped flash window: the 16 MiB below 4 GiB
// that the FCH decodes to the boot flash. Unlock and ID-mode bytes sent anywhere else
// land on whatever answers there.
constexpr UINT64 kFlashWindowBase = 0xFF000000;
constexpr UINT64 kFlashWindowSize = 0x1000000;
// How many of the interface's addresses (ID word, command A, command B, in this
// order) each parallel type's identification touches.
constexpr UINT8 kParallelAddressesUsed[] = {3, 1, 0};
static_assert(FLASH_PARALLEL_COMMAND_ADDRESS_A == FLASH_PARALLEL_ID_ADDRESS + 8);
static_assert(FLASH_PARALLEL_COMMAND_ADDRESS_B == FLASH_PARALLEL_ID_ADDRESS + 16);

BOOLEAN ParallelAddressesInWindow(UINT8 Type, const UINT8 *Interface) {
  for (UINTN i = 0; i < kParallelAddressesUsed[Type]; ++i) {
    const UINT64 offset = ReadLe64(Interface + FLASH_PARALLEL_ID_ADDRESS + 8 * i) - kFlashWindowBase;
    // The ID word is two bytes wide, a command byte one.
    if (offset > kFlashWindowSize - (i == 0 ? sizeof(UINT16) : 1)) return FALSE;
  }
  return TRUE;
}

constexpr UINT16 kRecordReserved = 0xFFFF;
constexpr UINTN kBlockUnit = 256;

// Copies at most Room bytes of a PCD pointer value into Destination, cleared first.
// FALSE when the token space holds no value under Token.
BOOLEAN StageValue(const EFI_GUID *Space, UINTN Token, UINT8 *Destination, UINTN Room) {
  EFI_PCD_PROTOCOL *pcd = GetPcdProtocol();
  const UINTN size = pcd->GetSize(Space, Token);
  const VOID *data = pcd->GetPtr(Space, Token);
  ZeroMem(Destination, Room);
  if (data == nullptr) return FALSE;
  CopyMem(Destination, data, size < Room ? size : Room);
  return TRUE;
}

UINTN NextCandidate(UINTN Token) {
  Token = GetNextCatalogueToken(Token);
  if (Token == PcdSelectedFlashPartToken) Token = GetNextCatalogueToken(Token);
  if (Token == GENERIC_FLASH_PART_TOKEN) Token = GetNextCatalogueToken(Token);
  return Token;
}

}  // namespace

extern "C" {

PARALLEL_FLASH_INTERFACE mParallelFlashInterface = {};
SPI_FLASH_INTERFACE mSpiFlashInterface = {};
FLASH_PART_STAGING mFlashPartStaging = {};

EFI_STATUS BuildFlashPartRecord(const FLASH_PART_STAGING *Staging) {
  if (Staging == nullptr) return EFI_INVALID_PARAMETER;
  const ByteView main(Staging->Data, sizeof Staging->Data);
  FLASH_PART_RECORD &r = mFlashPartRecord;
  r.InterfaceType = main.U8(FLASH_MAIN_INTERFACE_TYPE);
  r.Id = main.U32(FLASH_MAIN_ID);
  r.Auxiliary = main.U32(FLASH_MAIN_AUXILIARY);
  r.BlockSize256 = main.U16(FLASH_MAIN_BLOCK_SIZE256);
  r.BlockCount = main.U16(FLASH_MAIN_BLOCK_COUNT);
  r.Reserved = kRecordReserved;
  CopyMem(r.Info1, Staging->Data + kInfo1Offset, FLASH_INFO_SIZE);
  CopyMem(r.Info2, Staging->Data + kInfo2Offset, FLASH_INFO_SIZE);
  const UINT32 size = static_cast<UINT32>(UINT32{r.BlockSize256} * UINT32{r.BlockCount} * kBlockUnit);
  r.SizeCode = FlashSizeToCode(size);

  if (r.InterfaceType < FlashTypeSpi) {
    const ByteView p(Staging->ParallelInterface, sizeof Staging->ParallelInterface);
    mParallelFlashInterface.IdAddress = p.U64(FLASH_PARALLEL_ID_ADDRESS);
    mParallelFlashInterface.CommandAddressA = p.U64(FLASH_PARALLEL_COMMAND_ADDRESS_A);
    mParallelFlashInterface.CommandAddressB = p.U64(FLASH_PARALLEL_COMMAND_ADDRESS_B);
    r.Interface = &mParallelFlashInterface;
    return EFI_SUCCESS;
  }
  if (r.InterfaceType == FlashTypeSpi) {
    const ByteView s(Staging->SpiInterface, sizeof Staging->SpiInterface);
    SPI_FLASH_INTERFACE &spi = mSpiFlashInterface;
    CopyMem(spi.Commands, s.Data() + FLASH_SPI_COMMANDS, kSpiCommandCount);
    spi.Flags = 0;
    for (const FlagField &f : kSpiFlagFields) spi.Flags |= (UINT32{s.U8(f.Offset)} & f.Mask) << f.Shift;
    CopyMem(spi.Parameters, s.Data() + FLASH_SPI_PARAMETERS, kSpiParameterCount);
    spi.Size = size;
    spi.BlockSize = s.U32(FLASH_SPI_BLOCK_SIZE);
    spi.Auxiliary = s.U32(FLASH_SPI_AUXILIARY);
    r.Interface = &mSpiFlashInterface;
    return EFI_SUCCESS;
  }
  return EFI_DEVICE_ERROR;
}

FLASH_PART_STAGING *TryFlashCatalogueEntry(UINTN *Token) {
  FLASH_PART_STAGING *staging = &mFlashPartStaging;
  if (!StageValue(&gFlashPartCatalogueTokenSpaceGuid, *Token, staging->Data, sizeof staging->Data)) return nullptr;

  const UINT8 type = staging->Data[FLASH_MAIN_INTERFACE_TYPE];
  UINT8 *interface = nullptr;
  UINTN room = 0;
  if (type < FlashTypeSpi) {
    interface = staging->ParallelInterface;
    room = sizeof staging->ParallelInterface;
  } else if (type == FlashTypeSpi) {
    interface = staging->SpiInterface;
    room = sizeof staging->SpiInterface;
  } else {
    return nullptr;
  }
  if (!StageValue(&gFlashPartInterfaceTokenSpaceGuid, *Token, interface, room)) return nullptr;
  if (type < FlashTypeSpi && !ParallelAddressesInWindow(type, interface)) return nullptr;
  (VOID) StageValue(&gFlashPartInfo1TokenSpaceGuid, *Token, staging->Data + kInfo1Offset, FLASH_INFO_SIZE);
  (VOID) StageValue(&gFlashPartInfo2TokenSpaceGuid, *Token, staging->Data + kInfo2Offset, FLASH_INFO_SIZE);

  (VOID) BuildFlashPartRecord(staging);
  mActiveFlashPart = &mFlashPartRecord;
  if (IdentifyFlashPart() != EFI_SUCCESS) return nullptr;
  return staging;
}

VOID SelectFlashPart(VOID) {
  RegisterRuntimeAddress(&mActiveFlashPart);

  EFI_PCD_PROTOCOL *pcd = GetPcdProtocol();
  UINTN token = pcd->Get32(&gFlashPartCatalogueTokenSpaceGuid, PcdSelectedFlashPartToken);
  // A stored choice is tried first, as it is; otherwise the walk starts at the top.
  if (token == 0) token = NextCandidate(0);
  UINTN winner = 0;
  while (token != 0) {
    if (TryFlashCatalogueEntry(&token) != nullptr) {
      winner = token;
      break;
    }
    token = NextCandidate(token);
  }
  if (winner == 0) {
    winner = GENERIC_FLASH_PART_TOKEN;
    (VOID) TryFlashCatalogueEntry(&winner);
  }
  (VOID) pcd->Set32(&gFlashPartCatalogueTokenSpaceGuid, PcdSelectedFlashPartToken, static_cast<UINT32>(winner));
}

VOID UnregisterActiveFlashPart(VOID) { UnregisterRuntimeAddress(&mActiveFlashPart); }

}  // extern "C"
