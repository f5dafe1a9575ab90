// The HOB list an earlier boot phase would hand over, published as the HOB list
// configuration table: a handoff HOB first (so that a walker must step over a HOB that
// is not a GUID HOB), two "HEAP" records, the fallback HOB of the EFIDebug mask, end.
#include "Library/Memory.h"
#include "Pi/Hob.h"
#include "Protocol/DebugMask.h"
#include "Protocol/SharedLists.h"
#include "PlatformStub.h"

namespace {

constexpr UINT16 kHobTypeHandoff = 0x0001;
constexpr UINT16 kHandoffHobLength = 56;
constexpr UINT8 kHeapKindBoot = 4;  // any kind but the runtime one: boot-services pool

// The debug mask the fallback HOB carries; only read when variables are not available.
constexpr UINT64 kFallbackDebugMask = 0x0000000000000046ULL;

// 8-byte aligned storage, as HOBs are.
UINT64 mHobStorage[64];
UINTN mHobUsed = 0;  // bytes

// HOB lengths are whole multiples of 8 so that the next HOB stays aligned.
UINT8 *Reserve(UINT16 Type, UINT16 Length) {
  const UINT16 rounded = static_cast<UINT16>((Length + 7U) & ~7U);
  UINT8 *hob = reinterpret_cast<UINT8 *>(mHobStorage) + mHobUsed;
  ZeroMem(hob, rounded);
  auto *header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(hob);
  header->HobType = Type;
  header->HobLength = rounded;
  header->Reserved = 0;
  mHobUsed += rounded;
  return hob;
}

UINT8 *AddGuidHob(const EFI_GUID &Name, UINT16 DataLength) {
  UINT8 *hob = Reserve(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(sizeof(EFI_HOB_GUID_TYPE) + DataLength));
  CopyMem(hob + offsetof(EFI_HOB_GUID_TYPE, Name), &Name, sizeof Name);
  return hob + sizeof(EFI_HOB_GUID_TYPE);
}

VOID AddHeapRecord(UINT8 Kind, const UINT8 *Payload, UINT32 PayloadSize) {
  UINT8 *data = AddGuidHob(gHeapRecordHobGuid, static_cast<UINT16>(sizeof(HEAP_RECORD_HEADER) + PayloadSize));
  HEAP_RECORD_HEADER header = {};
  header.Signature = HEAP_RECORD_SIGNATURE;
  header.Reserved0 = 0x00010000;  // not interpreted by the importer; copied along
  header.PayloadSize = PayloadSize;
  header.MemoryKind = Kind;
  header.ImportFlag = HEAP_RECORD_IMPORT;
  CopyMem(data, &header, sizeof header);
  CopyMem(data + sizeof header, Payload, PayloadSize);
}

constexpr UINT8 kBootHeapPayload[] = {'B', 'O', 'O', 'T', 'H', 'E', 'A', 'P'};
constexpr UINT8 kRuntimeHeapPayload[] = {0xEF, 0xBE, 0xAD, 0xDE};

}  // namespace

EFI_STATUS InstallStubHobList(PLATFORM_STUB_INFO_PROTOCOL *Info) {
  mHobUsed = 0;
  UINT8 *handoff = Reserve(kHobTypeHandoff, kHandoffHobLength);

  AddHeapRecord(kHeapKindBoot, kBootHeapPayload, sizeof kBootHeapPayload);
  AddHeapRecord(HEAP_RECORD_MEMORY_KIND_RUNTIME, kRuntimeHeapPayload, sizeof kRuntimeHeapPayload);
  WriteLe64(AddGuidHob(gEfiDebugVariableGuid, 8), kFallbackDebugMask);

  UINT8 *end = Reserve(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  // Handoff HOB: version, boot mode (full configuration), memory bounds left 0, then
  // the address of the end HOB.
  WriteLe32(handoff + 8, 0x0009);
  WriteLe32(handoff + 12, 0);
  WriteLe64(handoff + 48, reinterpret_cast<UINT64>(end));

  Info->HobList = mHobStorage;
  return mStubBootServices->InstallConfigurationTable(&gEfiHobListGuid, mHobStorage);
}
