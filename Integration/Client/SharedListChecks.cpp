// The two list protocols that other drivers share: the shared list, empty, and the heap
// list holding the stub's two "HEAP" records in HOB order, each node in pool of the
// type its record asks for.
#include "Check.h"
#include "CheckContext.h"
#include "Common/TestConsole.h"
#include "Library/Memory.h"
#include "Protocol/SharedLists.h"

namespace {

struct ExpectedRecord {
  const char *Name;
  UINT8 MemoryKind;
  EFI_MEMORY_TYPE PoolType;
  UINT8 Payload[8];
  UINT32 PayloadSize;
};

// As the stub's HOB list carries them, in that order.
constexpr ExpectedRecord kRecords[] = {
    {"boot record", 4, EfiBootServicesData, {'B', 'O', 'O', 'T', 'H', 'E', 'A', 'P'}, 8},
    {"runtime record", HEAP_RECORD_MEMORY_KIND_RUNTIME, EfiRuntimeServicesData, {0xEF, 0xBE, 0xAD, 0xDE}, 4},
};
constexpr UINTN kRecordCount = sizeof kRecords / sizeof kRecords[0];
constexpr UINTN kMaxWalk = 16;

// The one interface installed under Guid; NULL unless exactly one handle carries it.
VOID *OnlyInstance(EFI_BOOT_SERVICES *bs, const EFI_GUID &Guid, CheckGroup &Group, const char *What) {
  EFI_HANDLE *handles = nullptr;
  UINTN count = 0;
  const EFI_STATUS status = bs->LocateHandleBuffer(ByProtocol, &Guid, nullptr, &count, &handles);
  if (EFI_ERROR(status)) count = 0;
  VOID *interface = nullptr;
  if (count == 1) bs->HandleProtocol(handles[0], &Guid, &interface);
  if (!EFI_ERROR(status)) bs->FreePool(handles);
  Group.ExpectEqual(What, count, 1);
  return interface;
}

VOID CheckRecord(const CheckContext &Context, CheckGroup &Group, const HEAP_RECORD_NODE *Node,
                 const ExpectedRecord &Want) {
  const HEAP_RECORD_HEADER &h = Node->Header;
  const UINT8 *payload = reinterpret_cast<const UINT8 *>(Node) + sizeof(HEAP_RECORD_NODE);
  BOOLEAN same =
      (h.Signature == HEAP_RECORD_SIGNATURE && h.Reserved0 == 0x00010000 && h.PayloadSize == Want.PayloadSize &&
       h.MemoryKind == Want.MemoryKind && h.ImportFlag == HEAP_RECORD_IMPORT)
          ? TRUE
          : FALSE;
  for (UINTN i = 0; same && i < Want.PayloadSize; ++i) {
    if (payload[i] != Want.Payload[i]) same = FALSE;
  }
  Line() << "  " << Want.Name << ": kind " << Dec{h.MemoryKind} << ", " << Dec{h.PayloadSize}
         << " payload bytes, node at " << Hex{reinterpret_cast<UINT64>(Node)};
  Group.Expect(same, Want.Name);
  EFI_MEMORY_TYPE type = EfiMaxMemoryType;
  MemoryTypeAt(Context.BootServices, reinterpret_cast<UINT64>(Node), &type);
  Group.ExpectEqual(Want.PoolType == EfiRuntimeServicesData ? "  its node is runtime-services data"
                                                            : "  its node is boot-services data",
                    type, Want.PoolType);
}

}  // namespace

VOID RunSharedListChecks(const CheckContext &Context, CheckGroup &Group) {
  EFI_BOOT_SERVICES *bs = Context.BootServices;
  auto *shared = static_cast<LIST_ENTRY *>(
      OnlyInstance(bs, gSharedListProtocolGuid, Group, "one handle carries the shared list protocol"));
  if (shared != nullptr) {
    Group.Expect((shared->ForwardLink == shared && shared->BackLink == shared) ? TRUE : FALSE,
                 "the shared list is an empty list head");
  }

  auto *heap = static_cast<HEAP_LIST_PROTOCOL *>(
      OnlyInstance(bs, gHeapListProtocolGuid, Group, "one handle carries the heap list protocol"));
  if (heap == nullptr) return;
  Group.ExpectEqual("heap list revision", heap->Revision, HEAP_LIST_PROTOCOL_REVISION);

  // Walk forward, checking every back link on the way; stop on a list that does not close.
  const LIST_ENTRY *head = &heap->ListHead;
  const LIST_ENTRY *nodes[kMaxWalk];
  UINTN count = 0;
  BOOLEAN linked = TRUE;
  for (const LIST_ENTRY *e = head->ForwardLink; e != head && count < kMaxWalk; e = e->ForwardLink) {
    if (e == nullptr || e->BackLink != (count == 0 ? head : nodes[count - 1])) {
      linked = FALSE;
      break;
    }
    nodes[count++] = e;
  }
  if (linked && count > 0 && head->BackLink != nodes[count - 1]) linked = FALSE;
  Group.Expect(linked, "the heap list is a closed doubly linked list");
  if (!Group.ExpectEqual("it holds the stub's two records", count, kRecordCount)) return;
  for (UINTN i = 0; i < kRecordCount; ++i) {
    CheckRecord(Context, Group, reinterpret_cast<const HEAP_RECORD_NODE *>(nodes[i]), kRecords[i]);
  }
}
