// EFI_SMM_BASE2_PROTOCOL, the SMM system table and the platform's SMRAM. SMM pool
// comes from the SMRAM ranges, accounted apart from boot-time pool, and the SMRAM
// descriptor HOB lists the ranges as mapped; the SMM protocol database calls its
// notify functions directly on installation.
#include <cstring>
#include <string>

#include "Guid/SmramMemory.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Report/Status.h"
#include "Host/Firmware/FirmwareTables.h"
#include "Service.h"

namespace sim {
namespace {

EFI_STATUS EFIAPI InSmm(const EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *inSmram) {
  return Serve(Svc("SmmBase2.InSmm"), [&] {
    if (inSmram == nullptr) return EFI_INVALID_PARAMETER;
    *inSmram = P().inSmm ? TRUE : FALSE;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **smst) {
  return Serve(Svc("SmmBase2.GetSmstLocation"), [&] {
    if (smst == nullptr) return EFI_INVALID_PARAMETER;
    if (!P().inSmm) return EFI_UNSUPPORTED;
    *smst = &P().smst;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  return Serve(Svc("SmmAllocatePool"), [&] { return CallArgs{{"type", ArgSize(type)}, {"size", ArgSize(size)}}; }, [&] {
    const std::string why = BadMemoryType(type, true);
    if (!why.empty()) {
      P().Flag(MisuseId::AllocateBadType, {.service = "SmmAllocatePool", .object = std::to_string(type)},
               "SmmAllocatePool of " + why);
      return EFI_INVALID_PARAMETER;
    }
    const EFI_STATUS s = P().memory.AllocatePool(Pool::Smram, type, size, buffer);
    if (!EFI_ERROR(s)) P().trace.Add({TraceKind::Alloc, "smram pool", reinterpret_cast<uint64_t>(*buffer), size, type});
    return s;
  });
}

EFI_STATUS EFIAPI SmmFreePool(VOID *buffer) {
  return Serve(Svc("SmmFreePool"), [&] {
    P().trace.Add({TraceKind::Free, "smram pool", reinterpret_cast<uint64_t>(buffer)});
    const std::string why = P().memory.FreeProblem(reinterpret_cast<uint64_t>(buffer), false, 0, Pool::Smram);
    if (!why.empty()) {
      P().Flag(MisuseId::BadFree, {.service = "SmmFreePool", .object = ArgAddress(buffer)}, "SmmFreePool: " + why);
    }
    return P().memory.FreePool(Pool::Smram, buffer);
  });
}

EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                              EFI_INTERFACE_TYPE type, VOID *interface) {
  return Serve(Svc("SmmInstallProtocolInterface"), protocol, [&] { return CallArgs{{"protocol", ArgGuid(protocol)}}; }, [&] {
    if (protocol == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
    return InstallChecked(P().smmProtocols, "SmmInstallProtocolInterface", handle, *protocol, interface);
  });
}

EFI_STATUS EFIAPI SmmUninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *interface) {
  return Serve(Svc("SmmUninstallProtocolInterface"), [&] {
    if (protocol == nullptr) return EFI_INVALID_PARAMETER;
    return UninstallChecked(P().smmProtocols, "SmmUninstallProtocolInterface", handle, *protocol, interface);
  });
}

EFI_STATUS EFIAPI SmmHandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) {
  return Serve(Svc("SmmHandleProtocol"), protocol, [&] { return CallArgs{{"protocol", ArgGuid(protocol)}}; }, [&] {
    if (protocol == nullptr) return EFI_INVALID_PARAMETER;
    return P().smmProtocols.HandleProtocol(handle, *protocol, interface);
  });
}

EFI_STATUS EFIAPI SmmRegisterProtocolNotify(const EFI_GUID *protocol, EFI_SMM_NOTIFY_FN function,
                                            VOID **registration) {
  // Cancelling a registration frees it and has no failure of its own: it is traced apart.
  return Serve(function == nullptr ? Svc("SmmRegisterProtocolNotify.Cancel") : Svc("SmmRegisterProtocolNotify"), [&] {
    if (protocol == nullptr) return EFI_INVALID_PARAMETER;
    return P().smmProtocols.RegisterFunction(*protocol, function, registration);
  });
}

EFI_STATUS EFIAPI SmmLocateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **interface) {
  return Serve(Svc("SmmLocateProtocol"), protocol, [&] { return CallArgs{{"protocol", ArgGuid(protocol)}}; }, [&] {
    if (protocol == nullptr) return EFI_INVALID_PARAMETER;
    return P().smmProtocols.Locate(*protocol, registration, interface);
  });
}

// The ranges as the host mapped them, in the HOB's layout: the count, then one
// descriptor per range, closed and cacheable.
constexpr uint64_t kSmramClosedCacheable = 0x2 | 0x8;

// MapSmram has to come first: the count and the descriptors are read back from Smram(), not taken
// from the scenario.
void PublishSmram(Platform &p) {
  p.memory.MapSmram(p.scenario.smram);
  // Starts as the bytes before the first descriptor, zeroed so that padding after the count is
  // zero too. With the PI layout that is 8 bytes, and each range adds 32: two ranges make a block
  // of 72.
  std::vector<uint8_t> block(offsetof(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor), 0);
  const auto count = static_cast<uint32_t>(p.memory.Smram().size());
  std::memcpy(block.data(), &count, sizeof count);
  for (const SmramRange &r : p.memory.Smram()) {
    const EFI_SMRAM_DESCRIPTOR d{r.base, r.base, r.size, kSmramClosedCacheable};
    const auto *bytes = reinterpret_cast<const uint8_t *>(&d);
    block.insert(block.end(), bytes, bytes + sizeof d);
    p.trace.Note("SMRAM: " + std::to_string(r.size) + " bytes at " + Hex(r.base));
  }
  // Without smramHob the ranges are still mapped and traced; just the HOB is left out.
  if (p.scenario.smramHob) p.hobs.AddGuidHob(gEfiSmmSmramMemoryGuid, block);
}

}  // namespace

void InitSmm(Platform &p) {
  PublishSmram(p);
  p.smmBase.InSmm = InSmm;
  p.smmBase.GetSmstLocation = GetSmstLocation;
  EFI_SMM_SYSTEM_TABLE2 &t = p.smst;
  std::memset(&t, 0, sizeof t);
  t.Hdr.Signature = SMM_SMST_SIGNATURE;
  t.Hdr.HeaderSize = sizeof t;
  t.SmmFirmwareVendor = const_cast<CHAR16 *>(u"dxe-sim");
  SIM_UNMODELLED(t, SmmInstallConfigurationTable, decltype(t.SmmInstallConfigurationTable), const void *,
                 const void *, void *, UINTN);
  t.SmmAllocatePool = SmmAllocatePool;
  t.SmmFreePool = SmmFreePool;
  SIM_UNMODELLED(t, SmmAllocatePages, EFI_ALLOCATE_PAGES, UINT32, UINT32, UINTN, void *);
  SIM_UNMODELLED(t, SmmFreePages, EFI_FREE_PAGES, UINT64, UINTN);
  t.NumberOfCpus = 1;
  t.SmmInstallProtocolInterface = SmmInstallProtocolInterface;
  t.SmmUninstallProtocolInterface = SmmUninstallProtocolInterface;
  t.SmmHandleProtocol = SmmHandleProtocol;
  t.SmmRegisterProtocolNotify = SmmRegisterProtocolNotify;
  SIM_UNMODELLED(t, SmmLocateHandle, EFI_LOCATE_HANDLE, UINT32, const void *, void *, void *, void *);
  t.SmmLocateProtocol = SmmLocateProtocol;
  p.inSmm = p.scenario.inSmm;
  // Published last, when the SMST and inSmm are already set, since an installed protocol can be
  // called from then on. The interface points into the platform, which must outlive its users.
  // Without smmBasePresent the table is filled all the same, but the protocol is not installed
  // here.
  if (p.scenario.smmBasePresent) p.InstallComponentProtocol(gEfiSmmBase2ProtocolGuid, &p.smmBase, "smm base");
}

}  // namespace sim
