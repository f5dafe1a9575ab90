// The processor primitives answered by the simulator's bus. Widths are in bytes.
#include "ArchHost.h"

namespace {
// Null until ArchHostAttach runs, and each primitive below calls through it without a test, so a
// bus must be attached before the first one is used. Only the pointer is kept, so the table it
// names has to outlive that use.
const ARCH_HOST_OPS *gOps = nullptr;
}

extern "C" {

void ArchHostAttach(const ARCH_HOST_OPS *Ops) { gOps = Ops; }

UINT8 IoRead8(UINT16 Port) { return static_cast<UINT8>(gOps->IoRead(Port, 1)); }
UINT32 IoRead32(UINT16 Port) { return static_cast<UINT32>(gOps->IoRead(Port, 4)); }
VOID IoWrite16(UINT16 Port, UINT16 Value) { gOps->IoWrite(Port, 2, Value); }
VOID IoWrite32(UINT16 Port, UINT32 Value) { gOps->IoWrite(Port, 4, Value); }

UINT8 MmioRead8(UINTN Address) { return static_cast<UINT8>(gOps->MmioRead(Address, 1)); }
UINT16 MmioRead16(UINTN Address) { return static_cast<UINT16>(gOps->MmioRead(Address, 2)); }
UINT32 MmioRead32(UINTN Address) { return static_cast<UINT32>(gOps->MmioRead(Address, 4)); }

// Like its wider siblings, returns the argument and not what the bus now holds; a caller that
// needs the register's state after the write has to read it back.
UINT8 MmioWrite8(UINTN Address, UINT8 Value) {
  gOps->MmioWrite(Address, 1, Value);
  return Value;
}
UINT16 MmioWrite16(UINTN Address, UINT16 Value) {
  gOps->MmioWrite(Address, 2, Value);
  return Value;
}
UINT32 MmioWrite32(UINTN Address, UINT32 Value) {
  gOps->MmioWrite(Address, 4, Value);
  return Value;
}

UINT64 AsmReadMsr64(UINT32 Index) { return gOps->ReadMsr(Index); }
VOID AsmCpuid(CPUID_REGISTERS *Regs) { gOps->Cpuid(Regs); }
UINT64 AsmReadTsc(VOID) { return gOps->ReadTsc(); }
VOID CpuPause(VOID) { gOps->Pause(); }

}  // extern "C"
