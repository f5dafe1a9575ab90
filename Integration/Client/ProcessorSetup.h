// Processor state the client sets up before anything else runs. U-Boot's x86-64 UEFI
// leaves SSE disabled (CR4.OSFXSR clear), which the x64 UEFI calling convention
// assumes enabled; and it has no working exception handler, so any fault becomes a
// triple fault that QEMU reports as a clean exit. The client fixes the first and puts
// in a handler that reports the fault on the serial line and resets.
#pragma once

#include "Uefi/Tables.h"

VOID EnableSse();

// An image whose address a crash report gives, so that a RIP can be placed.
VOID NoteImageForCrashReport(const char *Name, const VOID *Base, UINT64 Size);
VOID InstallCrashReport(EFI_SYSTEM_TABLE *SystemTable);
