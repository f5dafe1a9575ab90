// The shared list and the heap list: found if another driver published them, else
// created and published by this one.
#pragma once

#include "Protocol/SharedLists.h"
#include "Uefi/Tables.h"

extern "C" {

extern LIST_ENTRY *mSharedListHead;
extern HEAP_LIST_PROTOCOL *mHeapListInterface;  // pool: it outlives the image
extern LIST_ENTRY *mHeapListHead;

// Start-up steps.
VOID InitializeSharedList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID InitializeHeapList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Appends a node for every heap record HOB marked for import, in HOB list order.
VOID ImportHeapHobs(VOID);
// A new node at the tail of mHeapListHead holding a copy of Header; the caller copies
// the payload. EFI_OUT_OF_RESOURCES (after the assertion halt) when no pool is left.
EFI_STATUS AddHeapRecord(const HEAP_RECORD_HEADER *Header, HEAP_RECORD_NODE **Node);

}  // extern "C"
