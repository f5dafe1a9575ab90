// Which calls the sweep fails, and with what.
#include "Host/Sweep/Sweep.h"

namespace sim {
namespace {

// How each service fails on a real firmware when called correctly: allocations run out
// of memory, lookups find nothing, registrations run out of resources, devices report
// an error. Services that cannot fail when used correctly are not failed at all.
struct FailureRule {
  const char *service;
  std::optional<uint64_t> status;
};
const FailureRule kFailureRules[] = {
    {"AllocatePool", EFI_OUT_OF_RESOURCES},
    {"AllocatePages", EFI_OUT_OF_RESOURCES},
    {"SmmAllocatePool", EFI_OUT_OF_RESOURCES},
    {"SmmAllocatePages", EFI_OUT_OF_RESOURCES},
    {"LocateProtocol", EFI_NOT_FOUND},
    {"SmmLocateProtocol", EFI_NOT_FOUND},
    {"HandleProtocol", EFI_UNSUPPORTED},
    {"SmmHandleProtocol", EFI_UNSUPPORTED},
    {"GetVariable", EFI_DEVICE_ERROR},
    {"CreateEvent", EFI_OUT_OF_RESOURCES},
    {"CreateEventEx", EFI_OUT_OF_RESOURCES},
    {"RegisterProtocolNotify", EFI_OUT_OF_RESOURCES},
    {"SmmRegisterProtocolNotify", EFI_OUT_OF_RESOURCES},
    {"SmmRegisterProtocolNotify.Cancel", std::nullopt},
    {"InstallProtocolInterface", EFI_OUT_OF_RESOURCES},
    {"SmmInstallProtocolInterface", EFI_OUT_OF_RESOURCES},
    {"InstallMultipleProtocolInterfaces", EFI_OUT_OF_RESOURCES},
    {"UninstallProtocolInterface", EFI_ACCESS_DENIED},
    {"SmmUninstallProtocolInterface", EFI_ACCESS_DENIED},
    {"UninstallMultipleProtocolInterfaces", EFI_ACCESS_DENIED},
    {"InstallConfigurationTable", EFI_OUT_OF_RESOURCES},
    {"SmmBase2.GetSmstLocation", EFI_UNSUPPORTED},
    {"HiiDatabase.NewPackageList", EFI_OUT_OF_RESOURCES},
    {"HiiString.GetLanguages", EFI_NOT_FOUND},
    {"HiiString.SetString", EFI_OUT_OF_RESOURCES},
    {"HiiString.NewString", EFI_OUT_OF_RESOURCES},
    {"SmmCommunication.Communicate", EFI_ACCESS_DENIED},
    {"PciIo.Pci.Read", EFI_DEVICE_ERROR},
    {"PlatformInfo.GetInfoBlock", EFI_NOT_FOUND},
    {"Pcd.SetPtr", EFI_INVALID_PARAMETER},
    {"Pcd.GetNextToken", EFI_NOT_FOUND},
    {"Pcd.GetNextTokenSpace", EFI_NOT_FOUND},
    {"FreePool", std::nullopt},
    {"FreePages", std::nullopt},
    {"SmmFreePool", std::nullopt},
    {"SmmFreePages", std::nullopt},
    {"CloseEvent", std::nullopt},
    {"SignalEvent", std::nullopt},
    {"RaiseTPL", std::nullopt},
    {"RestoreTPL", std::nullopt},
    {"SmmBase2.InSmm", std::nullopt},
};

bool StartsWith(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::optional<uint64_t> SweepFailureStatus(const std::string &service) {
  for (const FailureRule &r : kFailureRules) {
    if (service == r.service) return r.status;
  }
  // PCD reads answer a value and have no failure to give; writes fail on a size mismatch.
  if (StartsWith(service, "Pcd.Get")) return std::nullopt;
  if (StartsWith(service, "Pcd.Set")) return EFI_INVALID_PARAMETER;
  return EFI_DEVICE_ERROR;
}

}  // namespace sim
