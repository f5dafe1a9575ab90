// The seam between the driver's processor primitives and the simulator. The simulator
// attaches its bus to each loaded driver image; every primitive is one call here.
#pragma once

#include "Library/CpuLib.h"

struct ARCH_HOST_OPS {
  UINT64 (*IoRead)(UINT16 Port, UINT8 Width);
  void (*IoWrite)(UINT16 Port, UINT8 Width, UINT64 Value);
  UINT64 (*MmioRead)(UINTN Address, UINT8 Width);
  void (*MmioWrite)(UINTN Address, UINT8 Width, UINT64 Value);
  UINT64 (*ReadMsr)(UINT32 Index);
  void (*Cpuid)(CPUID_REGISTERS *Regs);
  UINT64 (*ReadTsc)();
  void (*Pause)();
};

extern "C" void ArchHostAttach(const ARCH_HOST_OPS *Ops);
