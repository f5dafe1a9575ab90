// The shape of every simulated firmware service: count and trace the call, answer an
// injected failure if the scenario asks for one, else run the body.
#pragma once

#include <type_traits>

#include "Host/Firmware/Services.h"
#include "Host/Platform/Platform.h"
#include "Host/Report/Status.h"

namespace sim {

inline Platform &P() { return *gPlatform; }

// Flags a call made above the highest TPL the service's row allows (TplRules.cpp).
void CheckTpl(const Service &service);

template <typename Body>
EFI_STATUS Serve(const Service &service, Body &&body) {
  CheckTpl(service);
  const Platform::ServiceCall call = P().Enter(service);
  if (call.injected) return P().Leave(call, *call.injected);
  return P().Leave(call, body());
}

// The same, with the arguments decoded for the trace (only when it keeps them): what
// Describe returns, read as the call begins.
using CallArgs = std::vector<std::pair<const char *, std::string>>;
template <typename Describe, typename Body>
EFI_STATUS Serve(const Service &service, Describe &&describe, Body &&body) {
  return Serve(service, nullptr, describe, body);
}

// The same, for a service that names a protocol: its call record keeps which, failed or not.
template <typename Describe, typename Body>
EFI_STATUS Serve(const Service &service, const EFI_GUID *protocol, Describe &&describe, Body &&body) {
  CheckTpl(service);
  const Platform::ServiceCall call = P().Enter(service);
  if (protocol != nullptr && call.callIndex < P().calls.size()) P().calls[call.callIndex].protocol = *protocol;
  if (P().trace.KeepsArguments()) P().trace.SetArgs(call.traceSequence, describe());
  if (call.injected) return P().Leave(call, *call.injected);
  return P().Leave(call, body());
}

// Argument texts: a GUID by name, a size, a memory type, an address.
std::string ArgGuid(const EFI_GUID *guid);
std::string ArgName(const CHAR16 *name);
inline std::string ArgSize(uint64_t size) { return std::to_string(size); }
inline std::string ArgAddress(const void *p) { return Hex(reinterpret_cast<uint64_t>(p)); }

// For services that answer a value instead of a status: a failure answers Failed. With
// the arguments decoded for the trace and, once the call has answered, what it answered,
// as Answer puts it (nullptr: nothing to add).
template <typename T, typename Describe, typename Body, typename Answer>
T ServeValue(const Service &service, T failed, Describe &&describe, Body &&body, Answer &&answer) {
  CheckTpl(service);
  const Platform::ServiceCall call = P().Enter(service);
  const bool keep = P().trace.KeepsArguments();
  if (keep) P().trace.SetArgs(call.traceSequence, describe());
  if (call.injected) {
    P().Leave(call, *call.injected);
    return failed;
  }
  T value = body();
  if constexpr (!std::is_null_pointer_v<std::decay_t<Answer>>) {
    if (keep) {
      CallArgs args = describe();
      args.emplace_back("answer", answer(value));
      P().trace.SetArgs(call.traceSequence, std::move(args));
    }
  }
  P().Leave(call, EFI_SUCCESS);
  return value;
}

template <typename T, typename Body>
T ServeValue(const Service &service, T failed, Body &&body) {
  return ServeValue(service, failed, [] { return CallArgs{}; }, body, nullptr);
}

// Installs, flagging a protocol already on the handle, which the firmware refuses with
// EFI_INVALID_PARAMETER.
inline EFI_STATUS InstallChecked(ProtocolDatabase &db, const char *service, EFI_HANDLE *handle, const EFI_GUID &guid,
                                 void *interface) {
  void *installed = nullptr;
  if (handle != nullptr && *handle != nullptr && !EFI_ERROR(db.HandleProtocol(*handle, guid, &installed))) {
    P().Flag(MisuseId::ProtocolInstalledTwice, {.service = service, .object = GuidText(guid)},
             std::string(service) + ": " + GuidText(guid) + " is already installed on that handle");
  }
  return db.Install(handle, guid, interface, "driver");
}

// What the firmware refuses of a memory type with EFI_INVALID_PARAMETER, or empty: the
// types past the last defined one below the OEM range, free and persistent memory; SMRAM
// pool and pages are runtime code or data only.
std::string BadMemoryType(uint32_t type, bool smram);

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
template <size_t Row, typename... Args>
EFI_STATUS EFIAPI Unmodelled(Args...) {
  return Serve(kServices[Row], [] { return EFI_UNSUPPORTED; });
}

// Fills table.member with Unmodelled for a service of the given parameter types; the
// member's row is the one named like it.
#define SIM_UNMODELLED(table, member, type, ...) \
  (table).member = reinterpret_cast<type>(       \
      reinterpret_cast<void (*)()>(&::sim::Unmodelled<::sim::ServiceIndex(#member), __VA_ARGS__>))

}  // namespace sim
