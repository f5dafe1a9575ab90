// The shared list and the heap list. The first driver to load publishes each; later
// drivers find them. Neither is ever withdrawn: other drivers hold their heads.
#include "Library/Memory.h"
#include "Library/DiagnosticsLib.h"
#include "Library/EnvironmentLib.h"
#include "Library/SharedListsLib.h"
#include "Library/UefiGlobals.h"
#include "Pi/Hob.h"
#include "Protocol/SmmSystemTable.h"

namespace {

constexpr UINT32 kHaltRuntimeNodeAllocation = 0x80211;
constexpr UINT32 kHaltBootNodeAllocation = 0x80214;
constexpr UINT32 kHaltHeapListInstall = 0x80302;

VOID InitializeListHead(LIST_ENTRY *Head) {
  Head->ForwardLink = Head;
  Head->BackLink = Head;
}

// The same step in either protocol database: the SMM one and the boot-services one
// take the same calls. The head comes from that database's own pool: SMRAM for the
// SMM one, where code outside SMM cannot change it.
VOID FindOrInstallSharedList(EFI_LOCATE_PROTOCOL Locate, EFI_INSTALL_PROTOCOL_INTERFACE Install,
                             EFI_ALLOCATE_POOL Allocate, EFI_MEMORY_TYPE PoolType) {
  if (!EFI_ERROR(Locate(&gSharedListProtocolGuid, nullptr, reinterpret_cast<VOID **>(&mSharedListHead)))) return;
  LIST_ENTRY *head = nullptr;
  if (EFI_ERROR(Allocate(PoolType, sizeof *head, reinterpret_cast<VOID **>(&head))) || head == nullptr) return;
  InitializeListHead(head);
  mSharedListHead = head;
  EFI_HANDLE handle = nullptr;
  (VOID) Install(&handle, &gSharedListProtocolGuid, EFI_NATIVE_INTERFACE, head);
}

VOID InstallSharedListInSmm() {
  EFI_SMM_BASE2_PROTOCOL *smmBase = LocateSmmBase2();
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
  if (smmBase == nullptr || EFI_ERROR(smmBase->GetSmstLocation(smmBase, &smst)) || smst == nullptr) return;
  FindOrInstallSharedList(smst->SmmLocateProtocol, smst->SmmInstallProtocolInterface, smst->SmmAllocatePool,
                          EfiRuntimeServicesData);
}

VOID InstallSharedList() {
  FindOrInstallSharedList(mBootServices->LocateProtocol, mBootServices->InstallProtocolInterface,
                          mBootServices->AllocatePool, EfiBootServicesData);
}

}  // namespace

extern "C" {

LIST_ENTRY *mSharedListHead = nullptr;
HEAP_LIST_PROTOCOL *mHeapListInterface = nullptr;
LIST_ENTRY *mHeapListHead = nullptr;

VOID InitializeSharedList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  if (IsInSmm()) {
    InstallSharedListInSmm();
  } else {
    InstallSharedList();
  }
}

EFI_STATUS AddHeapRecord(const HEAP_RECORD_HEADER *Header, HEAP_RECORD_NODE **Node) {
  HEAP_RECORD_HEADER header;
  CopyMem(&header, Header, sizeof header);
  const UINTN size = static_cast<UINTN>(header.PayloadSize) + sizeof(HEAP_RECORD_NODE);

  HEAP_RECORD_NODE *node = nullptr;
  if (header.MemoryKind == HEAP_RECORD_MEMORY_KIND_RUNTIME) {
    if (EFI_ERROR(mBootServices->AllocatePool(EfiRuntimeServicesData, size, reinterpret_cast<VOID **>(&node))) ||
        node == nullptr) {
      (VOID) AssertHalt(kHaltRuntimeNodeAllocation);
      return EFI_OUT_OF_RESOURCES;
    }
  } else {
    node = static_cast<HEAP_RECORD_NODE *>(AllocateBootPool(size));
    if (node == nullptr) {
      (VOID) AssertHalt(kHaltBootNodeAllocation);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  *Node = node;
  CopyMem(&node->Header, &header, sizeof header);

  LIST_ENTRY *head = mHeapListHead;
  node->Link.ForwardLink = head;
  node->Link.BackLink = head->BackLink;
  head->BackLink->ForwardLink = &node->Link;
  head->BackLink = &node->Link;
  return EFI_SUCCESS;
}

VOID ImportHeapHobs(VOID) {
  for (const VOID *hob = FindFirstGuidHob(&gHeapRecordHobGuid); hob != nullptr;
       hob = FindGuidHobFrom(GetNextHob(hob), &gHeapRecordHobGuid)) {
    const ByteView data = GuidHobData(hob);
    if (!data.Has(0, sizeof(HEAP_RECORD_HEADER))) continue;
    if (data.U32(offsetof(HEAP_RECORD_HEADER, Signature)) != HEAP_RECORD_SIGNATURE ||
        data.U8(offsetof(HEAP_RECORD_HEADER, ImportFlag)) != HEAP_RECORD_IMPORT) {
      continue;
    }
    // A payload that would reach past its own HOB is not a record this driver copies.
    const UINT32 payloadSize = data.U32(offsetof(HEAP_RECORD_HEADER, PayloadSize));
    if (!data.Has(sizeof(HEAP_RECORD_HEADER), payloadSize)) continue;

    HEAP_RECORD_NODE *node = nullptr;
    if (EFI_ERROR(AddHeapRecord(reinterpret_cast<const HEAP_RECORD_HEADER *>(data.Data()), &node))) continue;
    if (payloadSize != 0) CopyMem(node + 1, data.Data() + sizeof(HEAP_RECORD_HEADER), payloadSize);
  }
}

VOID InitializeHeapList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) SystemTable;
  HEAP_LIST_PROTOCOL *found = nullptr;
  if (!EFI_ERROR(mBootServices->LocateProtocol(&gHeapListProtocolGuid, nullptr, reinterpret_cast<VOID **>(&found)))) {
    mHeapListHead = &found->ListHead;
    return;
  }
  // The protocol stays installed when a failed module entry unloads the image, so the
  // interface lives in pool of the image's own data type: valid for as long as the
  // image would have been. Without pool there is no list to publish.
  const EFI_LOADED_IMAGE_PROTOCOL *image = LocateLoadedImage(ImageHandle);
  const EFI_MEMORY_TYPE type = image != nullptr ? image->ImageDataType : EfiBootServicesData;
  HEAP_LIST_PROTOCOL *interface = nullptr;
  if (EFI_ERROR(mBootServices->AllocatePool(type, sizeof *interface, reinterpret_cast<VOID **>(&interface))) ||
      interface == nullptr) {
    return;
  }
  interface->Revision = HEAP_LIST_PROTOCOL_REVISION;
  InitializeListHead(&interface->ListHead);
  mHeapListInterface = interface;
  mHeapListHead = &interface->ListHead;
  ImportHeapHobs();
  EFI_HANDLE handle = nullptr;
  if (mBootServices->InstallProtocolInterface(&handle, &gHeapListProtocolGuid, EFI_NATIVE_INTERFACE, interface) !=
      EFI_SUCCESS) {
    (VOID) AssertHalt(kHaltHeapListInstall);
  }
}

}  // extern "C"
