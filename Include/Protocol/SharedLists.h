// Two lists shared between the platform's drivers: the shared list (a bare list head)
// and the heap list, filled from the "HEAP" GUID HOBs of the earlier boot phase.
#pragma once

#include <stddef.h>

#include "Uefi/Types.h"

inline constexpr EFI_GUID gSharedListProtocolGuid = MakeGuid("F4540D21-18C6-4E74-BC2D-3C6FA08D8BC6");
inline constexpr EFI_GUID gHeapListProtocolGuid = MakeGuid("AF62673D-DEDA-43AE-8F03-9C2D89FD78DA");
inline constexpr EFI_GUID gHeapRecordHobGuid = MakeGuid("D97D161A-16CD-4ADA-B9F6-AEC3F9FCCC2C");

#define HEAP_LIST_PROTOCOL_REVISION 1
#define HEAP_RECORD_SIGNATURE 0x50414548U  // "HEAP"
#define HEAP_RECORD_MEMORY_KIND_RUNTIME 8   // node from EfiRuntimeServicesData
#define HEAP_RECORD_IMPORT 1

struct HEAP_LIST_PROTOCOL {
  UINT64 Revision;
  LIST_ENTRY ListHead;
};
static_assert(sizeof(HEAP_LIST_PROTOCOL) == 24);
static_assert(offsetof(HEAP_LIST_PROTOCOL, ListHead) == 8);

// The data of a heap record HOB: this header, then PayloadSize bytes of payload.
struct HEAP_RECORD_HEADER {
  UINT32 Signature;
  UINT32 Reserved0;  // not interpreted, copied
  UINT32 PayloadSize;
  UINT8 MemoryKind;
  UINT8 ImportFlag;
  UINT16 Reserved1;  // not interpreted, copied
};
static_assert(sizeof(HEAP_RECORD_HEADER) == 16);
static_assert(offsetof(HEAP_RECORD_HEADER, PayloadSize) == 8);
static_assert(offsetof(HEAP_RECORD_HEADER, MemoryKind) == 12);
static_assert(offsetof(HEAP_RECORD_HEADER, ImportFlag) == 13);

// A list node: the link, the record's header, then its payload.
struct HEAP_RECORD_NODE {
  LIST_ENTRY Link;
  HEAP_RECORD_HEADER Header;
};
static_assert(sizeof(HEAP_RECORD_NODE) == 32);
static_assert(offsetof(HEAP_RECORD_NODE, Header) == 16);
