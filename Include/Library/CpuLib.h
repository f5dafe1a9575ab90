// Processor and bus primitives. Each call is exactly one access of the stated width:
// never cached, merged or split. Arch/X64 executes the instructions; Arch/Host hands
// each access to the simulator's bus.
#pragma once

#include "Uefi/Types.h"

// CPUID inputs and outputs, with the SI register that the halt query uses.
struct CPUID_REGISTERS {
  UINT32 Eax;
  UINT32 Ebx;
  UINT32 Ecx;
  UINT32 Edx;
  UINT16 Si;
};

extern "C" {
UINT8 IoRead8(UINT16 Port);
VOID IoWrite16(UINT16 Port, UINT16 Value);
VOID IoWrite32(UINT16 Port, UINT32 Value);
UINT32 IoRead32(UINT16 Port);

UINT8 MmioRead8(UINTN Address);
UINT16 MmioRead16(UINTN Address);
UINT32 MmioRead32(UINTN Address);
UINT8 MmioWrite8(UINTN Address, UINT8 Value);
UINT16 MmioWrite16(UINTN Address, UINT16 Value);
UINT32 MmioWrite32(UINTN Address, UINT32 Value);

UINT64 AsmReadMsr64(UINT32 Index);
// Loads EAX, EBX, ECX and SI from Regs, executes CPUID, stores EAX..EDX and SI back.
VOID AsmCpuid(CPUID_REGISTERS *Regs);
UINT64 AsmReadTsc(VOID);
VOID CpuPause(VOID);
}
