// Debug text goes to the debug print protocol of another firmware component, which
// does the formatting and the filtering; with no such protocol the text is dropped.
#include "Library/DiagnosticsLib.h"
#include "Library/UefiGlobals.h"
#include "Protocol/DebugPrint.h"

extern "C" VOID EFIAPI DebugPrint(UINTN ErrorLevel, const CHAR8 *Format, ...) {
  // Looked up on every call: the producer may come and go during boot.
  DEBUG_PRINT_PROTOCOL *print = nullptr;
  if (EFI_ERROR(mBootServices->LocateProtocol(&gDebugPrintProtocolGuid, nullptr, reinterpret_cast<VOID **>(&print))) ||
      print == nullptr) {
    return;
  }
  VA_LIST marker;
  VA_START(marker, Format);
  print->Print(ErrorLevel, Format, marker);
  VA_END(marker);
}
