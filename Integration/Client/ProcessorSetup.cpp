/*
 * Turns on SSE and routes CPU exceptions 0 to 31 to a report on COM1. InstallCrashReport points
 * each gate at its own assembly stub; the stubs join in a common tail that calls CrashReport with
 * the vector, error code and RIP. CrashReport also reads the image list that
 * NoteImageForCrashReport fills and the runtime services pointer that InstallCrashReport saves, so
 * an image noted after installation is still found.
 */
#include "ProcessorSetup.h"

#include "Check.h"
#include "Common/TestConsole.h"

namespace {

constexpr UINT64 kCr0MonitorCoprocessor = 1ULL << 1;
constexpr UINT64 kCr0Emulation = 1ULL << 2;
constexpr UINT64 kCr4OsFxsr = 1ULL << 9;
constexpr UINT64 kCr4OsXmmExcept = 1ULL << 10;
constexpr UINT32 kMxcsrDefault = 0x1F80;  // all SSE exceptions masked

constexpr UINTN kExceptionVectors = 32;
// Must equal the .balign in CRASH_STUB, since gate addresses are computed from it. The longest
// stub, two short pushes and a jump, takes at most 9 bytes and so fits its slot.
constexpr UINTN kStubSpacing = 16;  // bytes between the handler stubs below

#pragma pack(push, 1)
struct IDT_GATE {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Ist;
  UINT8 TypeAttributes;
  UINT16 OffsetMiddle;
  UINT32 OffsetHigh;
  UINT32 Reserved;
};
struct DESCRIPTOR_REGISTER {
  UINT16 Limit;
  UINT64 Base;
};
#pragma pack(pop)
static_assert(sizeof(IDT_GATE) == 16);

// Present, ring 0, 64-bit interrupt gate: the CPU clears IF on entry, so maskable interrupts stay
// off during the report.
constexpr UINT8 kInterruptGatePresent = 0x8E;

alignas(16) IDT_GATE mIdt[kExceptionVectors];
EFI_RUNTIME_SERVICES *mRuntimeServices = nullptr;
BOOLEAN mInCrashReport = FALSE;

struct NotedImage {
  const char *Name;
  UINT64 Base;
  UINT64 Size;
};
NotedImage mImages[4];
UINTN mImageCount = 0;

}  // namespace

// One 16-byte stub per vector: those without a CPU error code push a 0 in its place,
// then the vector; the common part passes vector, error code and RIP to the report.
__asm__(
    ".text\n"
    ".macro CRASH_STUB n, has_error\n"
    ".balign 16\n"
    ".if \\has_error == 0\n"
    "  pushq $0\n"
    ".endif\n"
    "  pushq $\\n\n"
    "  jmp CrashStubCommon\n"
    ".endm\n"
    ".balign 16\n"
    ".globl CrashStubs\n"
    "CrashStubs:\n"
    "CRASH_STUB 0,0\n CRASH_STUB 1,0\n CRASH_STUB 2,0\n CRASH_STUB 3,0\n"
    "CRASH_STUB 4,0\n CRASH_STUB 5,0\n CRASH_STUB 6,0\n CRASH_STUB 7,0\n"
    "CRASH_STUB 8,1\n CRASH_STUB 9,0\n CRASH_STUB 10,1\n CRASH_STUB 11,1\n"
    "CRASH_STUB 12,1\n CRASH_STUB 13,1\n CRASH_STUB 14,1\n CRASH_STUB 15,0\n"
    "CRASH_STUB 16,0\n CRASH_STUB 17,1\n CRASH_STUB 18,0\n CRASH_STUB 19,0\n"
    "CRASH_STUB 20,0\n CRASH_STUB 21,1\n CRASH_STUB 22,0\n CRASH_STUB 23,0\n"
    "CRASH_STUB 24,0\n CRASH_STUB 25,0\n CRASH_STUB 26,0\n CRASH_STUB 27,0\n"
    "CRASH_STUB 28,0\n CRASH_STUB 29,1\n CRASH_STUB 30,1\n CRASH_STUB 31,0\n"
    "CrashStubCommon:\n"
    "  movq 0(%rsp), %rcx\n"
    "  movq 8(%rsp), %rdx\n"
    "  movq 16(%rsp), %r8\n"
    "  andq $-16, %rsp\n"
    "  subq $32, %rsp\n"
    "  call CrashReport\n"
    "1: hlt\n"
    "  jmp 1b\n");

extern "C" char CrashStubs[];

// Runs on whatever stack faulted, with the firmware in an unknown state: writes COM1
// directly, closes the run with the failure counted, and resets.
extern "C" [[noreturn]] VOID EFIAPI CrashReport(UINT64 Vector, UINT64 ErrorCode, UINT64 Rip) {
  // A fault inside the report itself comes back here and halts instead of recursing.
  if (mInCrashReport) {
    for (;;) __asm__ __volatile__("cli; hlt");
  }
  mInCrashReport = TRUE;
  SerialWrite("\nIntegrationClient: FAIL CPU exception ");
  SerialWriteHex(Vector);
  SerialWrite(" at RIP ");
  SerialWriteHex(Rip);
  SerialWrite(", error code ");
  SerialWriteHex(ErrorCode);
  SerialWrite("\n");
  for (UINTN i = 0; i < mImageCount; ++i) {
    // The first test keeps the subtraction from wrapping, and no Base + Size is formed that could
    // overflow. With Base 0x1000 and Size 0x200, RIP 0x11FF matches at offset 0x1FF and 0x1200
    // does not.
    if (Rip >= mImages[i].Base && Rip - mImages[i].Base < mImages[i].Size) {
      SerialWrite("IntegrationClient: the fault lies in ");
      SerialWrite(mImages[i].Name);
      SerialWrite(" at offset ");
      SerialWriteHex(Rip - mImages[i].Base);
      SerialWrite("\n");
    }
  }
  // Must precede the reading of the totals below, or the closing line would leave out this crash.
  CountExtraFailure();
  // The closing line, with the passes so far.
  char digits[2][21];
  const UINTN counts[2] = {TotalPassed(), TotalFailed()};
  for (int k = 0; k < 2; ++k) {
    int n = 20;
    digits[k][n] = '\0';
    UINTN v = counts[k];
    do {
      digits[k][--n] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    // Digits were filled from the right, so move them to the front with their terminator: 42 sits
    // at indexes 18 and 19, n is 18, and three characters move.
    for (int i = 0; i <= 20 - n; ++i) digits[k][i] = digits[k][n + i];
  }
  SerialWrite("IntegrationClient: ");
  SerialWrite(digits[0]);
  SerialWrite(" passed, ");
  SerialWrite(digits[1]);
  SerialWrite(" failed\n");
  // The pointer is null until InstallCrashReport has run; the loop below also catches a reset that
  // returns.
  if (mRuntimeServices != nullptr) mRuntimeServices->ResetSystem(EfiResetCold, EFI_ABORTED, 0, nullptr);
  for (;;) __asm__ __volatile__("cli; hlt");
}

VOID EnableSse() {
  UINT64 cr0, cr4;
  __asm__ __volatile__("movq %%cr0, %0" : "=r"(cr0));
  __asm__ __volatile__("movq %%cr4, %0" : "=r"(cr4));
  cr0 = (cr0 & ~kCr0Emulation) | kCr0MonitorCoprocessor;
  cr4 |= kCr4OsFxsr | kCr4OsXmmExcept;
  __asm__ __volatile__("movq %0, %%cr0" : : "r"(cr0));
  __asm__ __volatile__("movq %0, %%cr4" : : "r"(cr4));
  const UINT32 mxcsr = kMxcsrDefault;
  // LDMXCSR raises an invalid-opcode fault while CR4.OSFXSR is clear, so this must follow the
  // control register writes.
  __asm__ __volatile__("fninit\n\tldmxcsr %0" : : "m"(mxcsr));
}

VOID NoteImageForCrashReport(const char *Name, const VOID *Base, UINT64 Size) {
  // Images beyond the fourth are dropped silently. Only the Name pointer is kept, so the string
  // must stay valid until a crash.
  if (mImageCount < sizeof mImages / sizeof mImages[0]) {
    mImages[mImageCount++] = {Name, reinterpret_cast<UINT64>(Base), Size};
  }
}

VOID InstallCrashReport(EFI_SYSTEM_TABLE *SystemTable) {
  mRuntimeServices = SystemTable->RuntimeServices;
  UINT16 cs;
  __asm__ __volatile__("movw %%cs, %0" : "=r"(cs));
  for (UINTN v = 0; v < kExceptionVectors; ++v) {
    const UINT64 handler = reinterpret_cast<UINT64>(CrashStubs) + v * kStubSpacing;
    // The gate holds the address in three parts: 0x123456789 splits into 0x6789, 0x2345 and 0x1.
    mIdt[v] = {static_cast<UINT16>(handler), cs, 0, kInterruptGatePresent, static_cast<UINT16>(handler >> 16),
               static_cast<UINT32>(handler >> 32), 0};
  }
  // The limit is the offset of the last valid byte: 32 gates of 16 bytes give 511.
  const DESCRIPTOR_REGISTER idtr = {static_cast<UINT16>(sizeof mIdt - 1), reinterpret_cast<UINT64>(mIdt)};
  __asm__ __volatile__("lidt %0" : : "m"(idtr));
}
