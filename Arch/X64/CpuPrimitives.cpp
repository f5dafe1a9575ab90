// The processor primitives as the hardware executes them.
#include "Library/CpuLib.h"

extern "C" {

// The port constraint lets a constant from 0 to 255 sit in the instruction itself; other ports go
// through DX, whose 16-bit name the w modifier picks.
UINT8 IoRead8(UINT16 Port) {
  UINT8 v;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(v) : "Nd"(Port));
  return v;
}

UINT32 IoRead32(UINT16 Port) {
  UINT32 v;
  __asm__ __volatile__("inl %w1, %0" : "=a"(v) : "Nd"(Port));
  return v;
}

VOID IoWrite16(UINT16 Port, UINT16 Value) { __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port)); }
VOID IoWrite32(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port)); }

UINT8 MmioRead8(UINTN Address) { return *reinterpret_cast<volatile UINT8 *>(Address); }
UINT16 MmioRead16(UINTN Address) { return *reinterpret_cast<volatile UINT16 *>(Address); }
UINT32 MmioRead32(UINTN Address) { return *reinterpret_cast<volatile UINT32 *>(Address); }

UINT8 MmioWrite8(UINTN Address, UINT8 Value) {
  *reinterpret_cast<volatile UINT8 *>(Address) = Value;
  return Value;
}
UINT16 MmioWrite16(UINTN Address, UINT16 Value) {
  *reinterpret_cast<volatile UINT16 *>(Address) = Value;
  return Value;
}
UINT32 MmioWrite32(UINTN Address, UINT32 Value) {
  *reinterpret_cast<volatile UINT32 *>(Address) = Value;
  return Value;
}

// The instruction splits its result over EDX and EAX. The high half is widened before the shift,
// as shifting a 32-bit value by 32 is undefined: hi 1 and lo 2 give 0x100000002. An index the
// processor lacks raises a fault, not a status.
UINT64 AsmReadMsr64(UINT32 Index) {
  UINT32 lo, hi;
  __asm__ __volatile__("rdmsr" : "=a"(lo), "=d"(hi) : "c"(Index));
  return (static_cast<UINT64>(hi) << 32) | lo;
}

// Eax picks the leaf and Ecx the subleaf, so the caller sets both first; the incoming Edx is not
// read.
VOID AsmCpuid(CPUID_REGISTERS *Regs) {
  UINT32 a = Regs->Eax, b = Regs->Ebx, c = Regs->Ecx, d;
  UINT16 si = Regs->Si;
  __asm__ __volatile__("cpuid" : "+a"(a), "+b"(b), "+c"(c), "=d"(d), "+S"(si));
  Regs->Eax = a;
  Regs->Ebx = b;
  Regs->Ecx = c;
  Regs->Edx = d;
  Regs->Si = si;
}

// Not a serializing read: the processor may take it before earlier instructions have finished.
UINT64 AsmReadTsc(VOID) {
  UINT32 lo, hi;
  __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
  return (static_cast<UINT64>(hi) << 32) | lo;
}

VOID CpuPause(VOID) { __asm__ __volatile__("pause"); }

}  // extern "C"
