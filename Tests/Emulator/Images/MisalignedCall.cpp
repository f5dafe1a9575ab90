// A test image that calls firmware services breaking the convention at the call: first
// with the stack 8 bytes off its 16-byte alignment, then with the direction flag set.
#include <stddef.h>

#include "Uefi/Tables.h"

static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x60);
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 0x18);
static_assert(offsetof(EFI_BOOT_SERVICES, RestoreTPL) == 0x20);

extern "C" {

// RaiseTPL(TPL_CALLBACK) with 0x28 bytes reserved after saving RBX, where 0x20 keeps the
// alignment: the service sees RSP 16-byte aligned after the call, where the convention
// has it 8 off. Then RestoreTPL, aligned, with DF set; DF is clear again on return.
__attribute__((naked, ms_abi)) EFI_STATUS MisalignedEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  __asm__ volatile(
      "pushq %rbx\n\t"
      "movq 0x60(%rdx), %rbx\n\t"
      "subq $0x28, %rsp\n\t"
      "movl $8, %ecx\n\t"
      "callq *0x18(%rbx)\n\t"
      "addq $0x28, %rsp\n\t"
      "subq $0x20, %rsp\n\t"
      "movq %rax, %rcx\n\t"
      "std\n\t"
      "callq *0x20(%rbx)\n\t"
      "cld\n\t"
      "addq $0x20, %rsp\n\t"
      "popq %rbx\n\t"
      "xorl %eax, %eax\n\t"
      "ret");
}

}  // extern "C"
