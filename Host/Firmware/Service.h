// The shape of every simulated firmware service: count and trace the call, answer an
// injected failure if the scenario asks for one, else run the body.
#pragma once

#include "Host/Platform/Platform.h"
#include "Host/Report/Status.h"

namespace sim {

inline Platform &P() { return *gPlatform; }

// Flags a call made above the highest TPL the service allows (TplRules.cpp).
void CheckTpl(const char *service);

template <typename Body>
EFI_STATUS Serve(const char *service, Body &&body) {
  CheckTpl(service);
  const Platform::ServiceCall call = P().Enter(service);
  if (call.injected) return P().Leave(call, *call.injected);
  return P().Leave(call, body());
}

// The same, with the arguments decoded for the trace (only when it keeps them): what
// Describe returns, read as the call begins.
using CallArgs = std::vector<std::pair<const char *, std::string>>;
template <typename Describe, typename Body>
EFI_STATUS Serve(const char *service, Describe &&describe, Body &&body) {
  CheckTpl(service);
  const Platform::ServiceCall call = P().Enter(service);
  if (P().trace.KeepsArguments()) P().trace.SetArgs(call.traceSequence, describe());
  if (call.injected) return P().Leave(call, *call.injected);
  return P().Leave(call, body());
}

// Argument texts: a GUID by name, a size, a memory type, an address.
std::string ArgGuid(const EFI_GUID *guid);
std::string ArgName(const CHAR16 *name);
inline std::string ArgSize(uint64_t size) { return std::to_string(size); }
inline std::string ArgAddress(const void *p) { return Hex(reinterpret_cast<uint64_t>(p)); }

// For services that answer a value instead of a status: a failure answers Failed.
template <typename T, typename Body>
T ServeValue(const char *service, T failed, Body &&body) {
  CheckTpl(service);
  const Platform::ServiceCall call = P().Enter(service);
  if (call.injected) {
    P().Leave(call, *call.injected);
    return failed;
  }
  T value = body();
  P().Leave(call, EFI_SUCCESS);
  return value;
}

// Uninstalls, flagging an interface that is not installed there or is installed with
// another pointer.
inline EFI_STATUS UninstallChecked(ProtocolDatabase &db, const char *service, EFI_HANDLE handle, const EFI_GUID &guid,
                                   void *interface) {
  const EFI_STATUS s = db.Uninstall(handle, guid, interface);
  if (EFI_ERROR(s)) {
    void *installed = nullptr;
    const bool other = !EFI_ERROR(db.HandleProtocol(handle, guid, &installed));
    P().Flag(other ? MisuseId::UninstallOtherInterface : MisuseId::UninstallNotInstalled,
             {.service = service, .object = GuidText(guid)},
             std::string(service) + ": " + GuidText(guid) +
                 (other ? " is installed there with another interface" : " is not installed on that handle"));
  }
  return s;
}

// A table entry nobody modelled: present, answering EFI_UNSUPPORTED, visible in the trace.
template <const char *Name, typename... Args>
EFI_STATUS EFIAPI Unmodelled(Args...) {
  return Serve(Name, [] { return EFI_UNSUPPORTED; });
}

// Fills table.member with Unmodelled for a service of the given parameter types.
#define SIM_UNMODELLED(table, member, type, ...)  \
  static constexpr char k##member[] = #member;    \
  (table).member = reinterpret_cast<type>(reinterpret_cast<void (*)()>(&::sim::Unmodelled<k##member, __VA_ARGS__>))

}  // namespace sim
