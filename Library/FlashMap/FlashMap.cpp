// Flash device map lookups. The map belongs to the firmware that placed it: it is
// read in place, validated again on every lookup, and never written. Every walk stays
// inside header + MapSize and advances by at least one entry.
//
// The boot flash is decoded at the top of a 16 MiB window below 4 GiB (on the platform
// 0xFF000000 to 4 GiB): it reaches from FlashBaseAddress to the top of the window that
// holds it. The map and every region handed out lie inside; one that does not is
// refused as a bad checksum is.
#include "Library/Memory.h"
#include "Library/EnvironmentLib.h"
#include "Library/FlashMapLib.h"
#include "Library/UefiGlobals.h"
#include "Guid/EventGroup.h"

extern "C" {

BOOLEAN mBootServicesExited = FALSE;
EFI_EVENT mExitBootServicesEvent = nullptr;

}  // extern "C"

namespace {

constexpr UINTN kHeaderSize = sizeof(FLASH_DEVICE_MAP_HEADER);
constexpr UINTN kEntryFieldsSize = sizeof(FLASH_DEVICE_MAP_ENTRY);
// What FlashMapGetBaseAddress answers once boot services are gone: EFI_UNSUPPORTED.
constexpr UINT64 kBaseAddressAfterExit = 0x8000000000000003ULL;
constexpr UINT64 kDecodeWindowMask = 0xFFFFFF;
constexpr UINT64 kFourGiB = 0x100000000ULL;

// The map's entries area, once the header has passed validation.
struct MapWalk {
  ByteView Map;  // header + MapSize
  UINTN First;
  UINTN End;
  UINTN Stride;
  UINT64 Room;  // bytes from FlashBaseAddress to the top of its window
};

const UINT8 *MapHeader(VOID) {
  return reinterpret_cast<const UINT8 *>(
      static_cast<UINTN>(PcdGet64Ex(&gFlashMapTokenSpaceGuid, kPcdFlashDeviceMapAddressToken)));
}

BOOLEAN SignatureMatches(ByteView Header) {
  for (UINTN i = 0; i < sizeof kFlashMapSignature; ++i) {
    if (Header.U8(i) != kFlashMapSignature[i]) return FALSE;
  }
  return TRUE;
}

// EFI_NOT_FOUND: no map, a foreign signature, or an entries area that is not a whole
// number of entries of at least the entry's own size. EFI_SECURITY_VIOLATION: the
// header bytes do not sum to 0, or the map does not lie inside its flash window.
EFI_STATUS ValidateMap(MapWalk *Walk) {
  const UINT8 *header = MapHeader();
  if (header == nullptr) return EFI_NOT_FOUND;
  const ByteView fixed(header, kHeaderSize);
  if (!SignatureMatches(fixed)) return EFI_NOT_FOUND;
  UINT8 sum = 0;
  for (UINTN i = 0; i < kHeaderSize; ++i) sum = static_cast<UINT8>(sum + fixed.U8(i));
  if (sum != 0) return EFI_SECURITY_VIOLATION;

  const UINTN mapSize = fixed.U32(offsetof(FLASH_DEVICE_MAP_HEADER, MapSize));
  const UINTN first = fixed.U32(offsetof(FLASH_DEVICE_MAP_HEADER, EntriesOffset));
  const UINTN stride = fixed.U32(offsetof(FLASH_DEVICE_MAP_HEADER, EntrySize));
  if (stride < kEntryFieldsSize) return EFI_NOT_FOUND;
  if (first < mapSize && (mapSize - first) % stride != 0) return EFI_NOT_FOUND;
  const UINT64 base = fixed.U64(offsetof(FLASH_DEVICE_MAP_HEADER, FlashBaseAddress));
  const UINT64 last = base | kDecodeWindowMask;
  const UINT64 at = reinterpret_cast<UINTN>(header);
  const UINT64 extent = mapSize < kHeaderSize ? kHeaderSize : mapSize;
  if (last >= kFourGiB || at < base || at > last || extent - 1 > last - at) return EFI_SECURITY_VIOLATION;
  Walk->Room = last - base + 1;
  Walk->Map = ByteView(header, mapSize);
  Walk->First = first;
  Walk->End = mapSize;
  Walk->Stride = stride;
  return EFI_SUCCESS;
}

BOOLEAN SameBytes(const UINT8 *A, const UINT8 *B, UINTN Length) {
  for (UINTN i = 0; i < Length; ++i) {
    if (A[i] != B[i]) return FALSE;
  }
  return TRUE;
}

BOOLEAN IsIgnored(ByteView Entry) {
  return (Entry.U32(offsetof(FLASH_DEVICE_MAP_ENTRY, Attributes)) & FLASH_MAP_ENTRY_IGNORE) != 0 ? TRUE : FALSE;
}

}  // namespace

extern "C" {

UINT64 FlashMapGetBaseAddress(VOID) {
  if (mBootServicesExited) return kBaseAddressAfterExit;
  const UINT8 *header = MapHeader();
  if (header == nullptr) return 0;
  const ByteView fixed(header, kHeaderSize);
  if (!SignatureMatches(fixed)) return 0;
  return fixed.U64(offsetof(FLASH_DEVICE_MAP_HEADER, FlashBaseAddress));
}

EFI_STATUS FlashMapCountEntries(UINTN *Count) {
  MapWalk walk;
  const EFI_STATUS status = ValidateMap(&walk);
  if (EFI_ERROR(status)) return status;
  UINTN count = 0;
  for (UINTN at = walk.First; at < walk.End; at += walk.Stride) {
    if (!IsIgnored(walk.Map.Sub(at, kEntryFieldsSize))) ++count;
  }
  *Count = count;
  return EFI_SUCCESS;
}

EFI_STATUS FlashMapGetEntry(const EFI_GUID *RegionType, UINTN Instance, UINT8 *RegionId, UINT64 *Offset,
                            UINT64 *Size, UINT32 *Attributes) {
  if (Instance == 0) return EFI_INVALID_PARAMETER;
  MapWalk walk;
  const EFI_STATUS status = ValidateMap(&walk);
  if (EFI_ERROR(status)) return status;
  UINTN matches = 0;
  for (UINTN at = walk.First; at < walk.End; at += walk.Stride) {
    const ByteView entry = walk.Map.Sub(at, kEntryFieldsSize);
    EFI_GUID type;
    CopyMem(&type, entry.Data() + offsetof(FLASH_DEVICE_MAP_ENTRY, RegionType), sizeof type);
    if (IsIgnored(entry) || !CompareGuid(&type, RegionType)) continue;
    if (++matches != Instance) continue;
    const UINT64 offset = entry.U64(offsetof(FLASH_DEVICE_MAP_ENTRY, Offset));
    const UINT64 size = entry.U64(offsetof(FLASH_DEVICE_MAP_ENTRY, Size));
    if (offset > walk.Room || size > walk.Room - offset) return EFI_SECURITY_VIOLATION;
    CopyMem(RegionId, entry.Data() + offsetof(FLASH_DEVICE_MAP_ENTRY, RegionId), 16);
    *Offset = offset;
    *Size = size;
    *Attributes = entry.U32(offsetof(FLASH_DEVICE_MAP_ENTRY, Attributes));
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS FlashMapGetRegion(const EFI_GUID *RegionType, UINT64 *BaseAddress, UINT64 *Size) {
  if (mBootServicesExited) return EFI_NOT_FOUND;
  UINT8 id[16];
  UINT64 offset, size;
  UINT32 attributes;
  if (EFI_ERROR(FlashMapGetEntry(RegionType, 1, id, &offset, &size, &attributes))) return EFI_NOT_FOUND;
  *BaseAddress = FlashMapGetBaseAddress() + offset;
  *Size = size;
  return EFI_SUCCESS;
}

UINT64 FlashMapGetRegionBase(const EFI_GUID *RegionType) {
  if (mBootServicesExited) return 0;
  UINT64 base, size;
  if (EFI_ERROR(FlashMapGetRegion(RegionType, &base, &size))) return 0;
  return base;
}

EFI_STATUS FlashMapGetRegionById(const UINT8 *RegionId, UINT64 *BaseAddress, UINT64 *Size) {
  if (mBootServicesExited) return EFI_NOT_FOUND;
  UINTN count = 0;
  if (EFI_ERROR(FlashMapCountEntries(&count)) || count == 0) return EFI_NOT_FOUND;
  for (UINTN instance = 1; instance <= count; ++instance) {
    if (mBootServicesExited) return EFI_NOT_FOUND;
    UINT8 id[16];
    UINT64 offset, size;
    UINT32 attributes;
    if (EFI_ERROR(FlashMapGetEntry(&gFlashMapIdRegionTypeGuid, instance, id, &offset, &size, &attributes))) {
      return EFI_NOT_FOUND;
    }
    if (!SameBytes(id, RegionId, sizeof id)) continue;
    *BaseAddress = FlashMapGetBaseAddress() + offset;
    *Size = size;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// An image in SMM keeps its lookups for its whole life: no event there.
VOID FlashMapInitialize(VOID) {
  if (IsInSmm()) return;
  (VOID) mBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnExitBootServices, nullptr,
                                      &gEfiEventExitBootServicesGuid, &mExitBootServicesEvent);
}

VOID EFIAPI OnExitBootServices(EFI_EVENT, VOID *) {
  (VOID) mBootServices->CloseEvent(mExitBootServicesEvent);
  // Closed: the finaliser must not close it a second time.
  mExitBootServicesEvent = nullptr;
  mBootServicesExited = TRUE;
}

VOID FlashMapFinalize(VOID) {
  if (mExitBootServicesEvent == nullptr) return;
  (VOID) mBootServices->CloseEvent(mExitBootServicesEvent);
  mExitBootServicesEvent = nullptr;
}

}  // extern "C"
