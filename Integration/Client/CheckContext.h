// What every group of checks may look at: the firmware, the client's own image, how
// loading the stub and the driver went, and what the stub laid out.
#pragma once

#include "Common/PlatformStubInfo.h"
#include "Uefi/Tables.h"

struct CheckContext {
  EFI_HANDLE ClientImage;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;

  EFI_STATUS StubStartStatus;
  // NULL when the stub did not start or did not publish its information.
  const PLATFORM_STUB_INFO_PROTOCOL *Stub;

  EFI_STATUS DriverLoadStatus;
  EFI_STATUS DriverStartStatus;
  // NULL when the driver image did not load.
  EFI_HANDLE DriverImage;
};

class CheckGroup;
using CheckFunction = VOID (*)(const CheckContext &Context, CheckGroup &Group);
// Runs before the stub and the driver start, to set up or note what the group's checks
// compare with afterwards; NULL when a group needs nothing.
using PrepareFunction = VOID (*)(const CheckContext &Context);

// The groups, in the order they run; defined in CheckGroups.cpp.
struct CheckGroupEntry {
  const char *Name;
  PrepareFunction Prepare;
  CheckFunction Run;
};
extern const CheckGroupEntry kCheckGroups[];
extern const UINTN kCheckGroupCount;

struct EFI_PCD_PROTOCOL;
// The platform's PCD protocol (the stub's); NULL when none is installed.
EFI_PCD_PROTOCOL *LocatePcd(EFI_BOOT_SERVICES *BootServices);

// Pages of MemoryType in the current memory map; ~0 when the map cannot be read.
UINT64 PagesOfMemoryType(EFI_BOOT_SERVICES *BootServices, EFI_MEMORY_TYPE MemoryType);
// The type of the memory map descriptor that holds Address; FALSE when none does.
BOOLEAN MemoryTypeAt(EFI_BOOT_SERVICES *BootServices, UINT64 Address, EFI_MEMORY_TYPE *MemoryType);
