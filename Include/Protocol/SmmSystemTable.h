// EFI_SMM_SYSTEM_TABLE2, written from the PI specification (volume 4).
#pragma once

#include "Uefi/Tables.h"

// Lays out the SMM counterpart of the boot services table: memory, protocol and interrupt-handler
// services behind one header. Many members reuse the boot services' function types, so they are
// called the same way. Members typed VOID * just keep later ones at their offsets.
typedef EFI_STATUS(EFIAPI *EFI_SMM_NOTIFY_FN)(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);

struct EFI_SMM_CPU_IO_ACCESS2 {
  VOID *Read;
  VOID *Write;
};

struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_CPU_IO_ACCESS2 Mem;
  EFI_SMM_CPU_IO_ACCESS2 Io;
};

struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_STATUS(EFIAPI *SmmInstallConfigurationTable)(const EFI_SMM_SYSTEM_TABLE2 *SystemTable,
                                                   const EFI_GUID *Guid, VOID *Table, UINTN TableSize);
  // Embedded by value, not pointed to: its four pointers take bytes 48 to 79, which puts
  // SmmAllocatePool at 80.
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_ALLOCATE_POOL SmmAllocatePool;
  EFI_FREE_POOL SmmFreePool;
  EFI_ALLOCATE_PAGES SmmAllocatePages;
  EFI_FREE_PAGES SmmFreePages;
  VOID *SmmStartupThisAp;
  // This and the next four members are data, not functions, yet they count towards the offsets
  // checked below.
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
  EFI_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE SmmUninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL SmmHandleProtocol;
  EFI_STATUS(EFIAPI *SmmRegisterProtocolNotify)(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                                VOID **Registration);
  EFI_LOCATE_HANDLE SmmLocateHandle;
  EFI_LOCATE_PROTOCOL SmmLocateProtocol;
  VOID *SmmiManage;
  VOID *SmmiHandlerRegister;
  VOID *SmmiHandlerUnRegister;
};
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80);
// Eleven 8-byte members starting at 80 lie before this one: 80 + 88 = 168.
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 168);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 192);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 208);
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 240);

// Stored little-endian, the low bytes are 53 4D 53 54, which read "SMST" in memory.
#define SMM_SMST_SIGNATURE 0x54534D53ULL  // "SMST"
