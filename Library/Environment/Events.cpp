#include "Library/EnvironmentLib.h"
#include "Library/UefiGlobals.h"

extern "C" EFI_EVENT CreateProtocolNotifyEvent(const EFI_GUID *ProtocolGuid, EFI_EVENT_NOTIFY NotifyFunction,
                                               VOID **Registration) {
  EFI_EVENT event = nullptr;
  (VOID) mBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyFunction, nullptr, &event);
  (VOID) mBootServices->RegisterProtocolNotify(ProtocolGuid, event, Registration);
  (VOID) mBootServices->SignalEvent(event);
  return event;
}
