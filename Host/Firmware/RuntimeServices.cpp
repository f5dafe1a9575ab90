// The runtime services table: the variable read is modelled, the rest are present
// and answer EFI_UNSUPPORTED.
#include <cstring>

#include "Host/Firmware/FirmwareTables.h"
#include "Service.h"

namespace sim {
namespace {

EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize,
                              VOID *data) {
  return Serve(
      Svc("GetVariable"),
      [&] {
        return CallArgs{{"name", ArgName(name)}, {"guid", ArgGuid(guid)},
                        {"size", dataSize == nullptr ? std::string("NULL") : ArgSize(*dataSize)}};
      },
      [&] {
        const EFI_STATUS s = P().variables.Get(name, guid, attributes, dataSize, data);
        // EFI_INVALID_PARAMETER: a null name, GUID or DataSize, or no buffer for a size
        // that holds the variable.
        if (s == EFI_INVALID_PARAMETER) {
          const std::string what = name == nullptr || guid == nullptr || dataSize == nullptr
                                       ? "a null VariableName, VendorGuid or DataSize"
                                       : "no Data buffer for a DataSize of " + std::to_string(*dataSize) +
                                             ", which holds the variable";
          P().Flag(MisuseId::GetVariableBadArgument, {.service = "GetVariable", .object = ArgName(name)},
                   "GetVariable(" + ArgName(name) + ") with " + what);
        }
        return s;
      });
}

}  // namespace

void InitRuntimeServices(EFI_RUNTIME_SERVICES &rt) {
  // Has to precede the assignments. Whatever is not set below stays zero, the header's CRC32
  // included.
  std::memset(&rt, 0, sizeof rt);
  rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  // The major version sits in the upper 16 bits and the minor in the lower: 2 and 70 give
  // 0x00020046, UEFI 2.70.
  rt.Hdr.Revision = (2U << 16) | 70U;
  rt.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  rt.GetVariable = GetVariable;
  // The types after the function type are the service's parameters. The macro casts through a
  // plain function pointer, so the compiler does not compare them with the member's real
  // signature; keep them matching by hand when editing a line.
  SIM_UNMODELLED(rt, GetTime, EFI_GET_TIME, void *, void *);
  SIM_UNMODELLED(rt, SetTime, EFI_SET_TIME, void *);
  SIM_UNMODELLED(rt, GetWakeupTime, EFI_GET_WAKEUP_TIME, void *, void *, void *);
  SIM_UNMODELLED(rt, SetWakeupTime, EFI_SET_WAKEUP_TIME, BOOLEAN, void *);
  SIM_UNMODELLED(rt, SetVirtualAddressMap, EFI_SET_VIRTUAL_ADDRESS_MAP, UINTN, UINTN, UINT32, void *);
  SIM_UNMODELLED(rt, ConvertPointer, EFI_CONVERT_POINTER, UINTN, void *);
  SIM_UNMODELLED(rt, GetNextVariableName, EFI_GET_NEXT_VARIABLE_NAME, void *, void *, void *);
  SIM_UNMODELLED(rt, SetVariable, EFI_SET_VARIABLE, void *, void *, UINT32, UINTN, void *);
  SIM_UNMODELLED(rt, GetNextHighMonotonicCount, EFI_GET_NEXT_HIGH_MONO_COUNT, void *);
  SIM_UNMODELLED(rt, ResetSystem, EFI_RESET_SYSTEM, UINT32, UINT64, UINTN, void *);
  SIM_UNMODELLED(rt, UpdateCapsule, EFI_UPDATE_CAPSULE, void *, UINTN, UINT64);
  SIM_UNMODELLED(rt, QueryCapsuleCapabilities, EFI_QUERY_CAPSULE_CAPABILITIES, void *, UINTN, void *, void *);
  SIM_UNMODELLED(rt, QueryVariableInfo, EFI_QUERY_VARIABLE_INFO, UINT32, void *, void *, void *);
}

}  // namespace sim
