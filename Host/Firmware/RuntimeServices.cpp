// The runtime services table: the variable read is modelled, the rest are present
// and answer EFI_UNSUPPORTED.
#include <cstring>

#include "Service.h"

namespace sim {
namespace {

EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize,
                              VOID *data) {
  return Serve("GetVariable", [&] { return P().variables.Get(name, guid, attributes, dataSize, data); });
}

template <const char *Name, typename... Args>
EFI_STATUS EFIAPI Unmodelled(Args...) {
  return Serve(Name, [] { return EFI_UNSUPPORTED; });
}

#define UNMODELLED(member, type, ...)          \
  static constexpr char k##member[] = #member; \
  rt.member = reinterpret_cast<type>(reinterpret_cast<void (*)()>(&Unmodelled<k##member, __VA_ARGS__>))

}  // namespace

void InitRuntimeServices(EFI_RUNTIME_SERVICES &rt) {
  std::memset(&rt, 0, sizeof rt);
  rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt.Hdr.Revision = (2U << 16) | 70U;
  rt.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  rt.GetVariable = GetVariable;
  UNMODELLED(GetTime, EFI_GET_TIME, void *, void *);
  UNMODELLED(SetTime, EFI_SET_TIME, void *);
  UNMODELLED(GetWakeupTime, EFI_GET_WAKEUP_TIME, void *, void *, void *);
  UNMODELLED(SetWakeupTime, EFI_SET_WAKEUP_TIME, BOOLEAN, void *);
  UNMODELLED(SetVirtualAddressMap, EFI_SET_VIRTUAL_ADDRESS_MAP, UINTN, UINTN, UINT32, void *);
  UNMODELLED(ConvertPointer, EFI_CONVERT_POINTER, UINTN, void *);
  UNMODELLED(GetNextVariableName, EFI_GET_NEXT_VARIABLE_NAME, void *, void *, void *);
  UNMODELLED(SetVariable, EFI_SET_VARIABLE, void *, void *, UINT32, UINTN, void *);
  UNMODELLED(GetNextHighMonotonicCount, EFI_GET_NEXT_HIGH_MONO_COUNT, void *);
  UNMODELLED(ResetSystem, EFI_RESET_SYSTEM, UINT32, UINT64, UINTN, void *);
  UNMODELLED(UpdateCapsule, EFI_UPDATE_CAPSULE, void *, UINTN, UINT64);
  UNMODELLED(QueryCapsuleCapabilities, EFI_QUERY_CAPSULE_CAPABILITIES, void *, UINTN, void *, void *);
  UNMODELLED(QueryVariableInfo, EFI_QUERY_VARIABLE_INFO, UINT32, void *, void *, void *);
}

}  // namespace sim
