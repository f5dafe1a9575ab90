/*
 * Creates an event for a protocol's installation and signals it once straight away, so that an
 * instance installed earlier is noticed too.
 */
#include "Library/EnvironmentLib.h"
#include "Library/UefiGlobals.h"

extern "C" VOID CreateProtocolNotifyEvent(const EFI_GUID *ProtocolGuid, EFI_EVENT_NOTIFY NotifyFunction,
                                          EFI_EVENT *Event) {
  // Stored in *Event before the signal: the notify function can run inside SignalEvent and clear
  // the caller's variable.
  EFI_EVENT event = nullptr;
  (VOID) mBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyFunction, nullptr, &event);
  *Event = event;
  VOID *registration = nullptr;
  (VOID) mBootServices->RegisterProtocolNotify(ProtocolGuid, event, &registration);
  (VOID) mBootServices->SignalEvent(event);
}
