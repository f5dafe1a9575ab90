// A test image whose event notification returns with RBX changed: the platform keeps
// RBX across the call and must notice.
#include "Uefi/Tables.h"

extern "C" {

// RBX is callee-saved; this notification overwrites it and returns.
__attribute__((naked, ms_abi)) void ClobberingNotify(EFI_EVENT, VOID *) {
  __asm__ volatile("movq $0x0BADC0DE, %rbx\n\tret");
}

EFI_STATUS EFIAPI ClobberEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_EVENT event = nullptr;
  EFI_STATUS status = SystemTable->BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ClobberingNotify,
                                                              nullptr, &event);
  if (status != EFI_SUCCESS) return status;
  return SystemTable->BootServices->SignalEvent(event);
}

}  // extern "C"
