// Every service the simulated firmware, its protocols and its peers serve: one row each,
// by the name the trace writes. A service is served with its row (Serve(Svc("AllocatePool"),
// ...)); the TPL check, the call judges, the fault loader and the sweep read the row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "Uefi/Tables.h"

namespace sim {

// Which table a driver reaches the service through.
enum class ServiceTable : uint8_t {
  Boot,      // the boot services table: gone after ExitBootServices
  Runtime,   // the runtime services table
  Smm,       // the SMM system table, served from SMRAM
  Protocol,  // a protocol the firmware or a peer installs
};

// What the sweep must know of a service beyond its failure.
enum class ServiceKind : uint8_t {
  Plain,
  Uninstall,  // refused, it leaves the interface installed: the firmware's doing, not the driver's
  PcdWrite,   // refused, it leaves the PCD at its old value, likewise
};

struct Service {
  const char *name;  // as the trace writes it
  ServiceTable table;
  // The highest TPL it may be called at, as the UEFI TPL restriction table gives it;
  // none for a service the table has no rule for.
  std::optional<EFI_TPL> highestTpl;
  // How it fails on a real firmware when called correctly: allocations run out of
  // memory, lookups find nothing, registrations run out of resources, devices report an
  // error. None: it does not fail when used correctly, and the sweep leaves it alone.
  std::optional<uint64_t> sweepStatus;
  // False: no fault may name it; it answers no status, or has no failure of its own.
  bool canFail = true;
  ServiceKind kind = ServiceKind::Plain;
};

inline constexpr std::optional<EFI_TPL> kAnyTpl = std::nullopt;
inline constexpr std::optional<uint64_t> kNeverFailed = std::nullopt;

// clang-format off
inline constexpr Service kServices[] = {
    // name                                 table                   highest TPL      sweep fails it with, [can fail, kind]
    {"RaiseTPL",                            ServiceTable::Boot,     kAnyTpl,         kNeverFailed, false},
    {"RestoreTPL",                          ServiceTable::Boot,     kAnyTpl,         kNeverFailed, false},
    {"AllocatePages",                       ServiceTable::Boot,     TPL_NOTIFY,      EFI_OUT_OF_RESOURCES},
    {"FreePages",                           ServiceTable::Boot,     TPL_NOTIFY,      kNeverFailed},
    {"GetMemoryMap",                        ServiceTable::Boot,     TPL_NOTIFY,      EFI_DEVICE_ERROR},
    {"AllocatePool",                        ServiceTable::Boot,     TPL_NOTIFY,      EFI_OUT_OF_RESOURCES},
    {"FreePool",                            ServiceTable::Boot,     TPL_NOTIFY,      kNeverFailed},
    {"CreateEvent",                         ServiceTable::Boot,     TPL_NOTIFY,      EFI_OUT_OF_RESOURCES},
    {"SetTimer",                            ServiceTable::Boot,     TPL_HIGH_LEVEL,  EFI_DEVICE_ERROR},
    {"WaitForEvent",                        ServiceTable::Boot,     TPL_APPLICATION, EFI_DEVICE_ERROR},
    {"SignalEvent",                         ServiceTable::Boot,     TPL_HIGH_LEVEL,  kNeverFailed},
    {"CloseEvent",                          ServiceTable::Boot,     TPL_NOTIFY,      kNeverFailed},
    {"CheckEvent",                          ServiceTable::Boot,     TPL_NOTIFY,      EFI_DEVICE_ERROR},
    {"InstallProtocolInterface",            ServiceTable::Boot,     TPL_NOTIFY,      EFI_OUT_OF_RESOURCES},
    {"ReinstallProtocolInterface",          ServiceTable::Boot,     TPL_NOTIFY,      EFI_DEVICE_ERROR},
    {"UninstallProtocolInterface",          ServiceTable::Boot,     TPL_NOTIFY,      EFI_ACCESS_DENIED, true, ServiceKind::Uninstall},
    {"HandleProtocol",                      ServiceTable::Boot,     TPL_NOTIFY,      EFI_UNSUPPORTED},
    {"RegisterProtocolNotify",              ServiceTable::Boot,     TPL_NOTIFY,      EFI_OUT_OF_RESOURCES},
    {"LocateHandle",                        ServiceTable::Boot,     TPL_NOTIFY,      EFI_DEVICE_ERROR},
    {"LocateDevicePath",                    ServiceTable::Boot,     TPL_NOTIFY,      EFI_DEVICE_ERROR},
    {"InstallConfigurationTable",           ServiceTable::Boot,     TPL_NOTIFY,      EFI_OUT_OF_RESOURCES},
    {"LoadImage",                           ServiceTable::Boot,     TPL_APPLICATION, EFI_DEVICE_ERROR},
    {"StartImage",                          ServiceTable::Boot,     TPL_APPLICATION, EFI_DEVICE_ERROR},
    {"Exit",                                ServiceTable::Boot,     TPL_CALLBACK,    EFI_DEVICE_ERROR},
    {"UnloadImage",                         ServiceTable::Boot,     TPL_CALLBACK,    EFI_DEVICE_ERROR},
    {"ExitBootServices",                    ServiceTable::Boot,     TPL_APPLICATION, EFI_DEVICE_ERROR},
    {"GetNextMonotonicCount",               ServiceTable::Boot,     kAnyTpl,         EFI_DEVICE_ERROR},
    {"Stall",                               ServiceTable::Boot,     kAnyTpl,         EFI_DEVICE_ERROR},
    {"SetWatchdogTimer",                    ServiceTable::Boot,     TPL_CALLBACK,    EFI_DEVICE_ERROR},
    {"ConnectController",                   ServiceTable::Boot,     TPL_CALLBACK,    EFI_DEVICE_ERROR},
    {"DisconnectController",                ServiceTable::Boot,     TPL_CALLBACK,    EFI_DEVICE_ERROR},
    {"OpenProtocol",                        ServiceTable::Boot,     TPL_NOTIFY,      EFI_DEVICE_ERROR},
    {"CloseProtocol",                       ServiceTable::Boot,     TPL_NOTIFY,      EFI_DEVICE_ERROR},
    {"OpenProtocolInformation",             ServiceTable::Boot,     TPL_NOTIFY,      EFI_DEVICE_ERROR},
    {"ProtocolsPerHandle",                  ServiceTable::Boot,     TPL_NOTIFY,      EFI_DEVICE_ERROR},
    {"LocateHandleBuffer",                  ServiceTable::Boot,     TPL_NOTIFY,      EFI_DEVICE_ERROR},
    {"LocateProtocol",                      ServiceTable::Boot,     TPL_NOTIFY,      EFI_NOT_FOUND},
    {"InstallMultipleProtocolInterfaces",   ServiceTable::Boot,     TPL_NOTIFY,      EFI_OUT_OF_RESOURCES},
    {"UninstallMultipleProtocolInterfaces", ServiceTable::Boot,     TPL_NOTIFY,      EFI_ACCESS_DENIED, true, ServiceKind::Uninstall},
    {"CalculateCrc32",                      ServiceTable::Boot,     kAnyTpl,         EFI_DEVICE_ERROR},
    {"CopyMem",                             ServiceTable::Boot,     kAnyTpl,         EFI_DEVICE_ERROR},
    {"SetMem",                              ServiceTable::Boot,     kAnyTpl,         EFI_DEVICE_ERROR},
    {"CreateEventEx",                       ServiceTable::Boot,     TPL_NOTIFY,      EFI_OUT_OF_RESOURCES},

    {"GetTime",                             ServiceTable::Runtime,  TPL_CALLBACK,    EFI_DEVICE_ERROR},
    {"SetTime",                             ServiceTable::Runtime,  TPL_CALLBACK,    EFI_DEVICE_ERROR},
    {"GetWakeupTime",                       ServiceTable::Runtime,  kAnyTpl,         EFI_DEVICE_ERROR},
    {"SetWakeupTime",                       ServiceTable::Runtime,  kAnyTpl,         EFI_DEVICE_ERROR},
    {"SetVirtualAddressMap",                ServiceTable::Runtime,  kAnyTpl,         EFI_DEVICE_ERROR},
    {"ConvertPointer",                      ServiceTable::Runtime,  kAnyTpl,         EFI_DEVICE_ERROR},
    {"GetVariable",                         ServiceTable::Runtime,  TPL_CALLBACK,    EFI_DEVICE_ERROR},
    {"GetNextVariableName",                 ServiceTable::Runtime,  TPL_CALLBACK,    EFI_DEVICE_ERROR},
    {"SetVariable",                         ServiceTable::Runtime,  TPL_CALLBACK,    EFI_DEVICE_ERROR},
    {"GetNextHighMonotonicCount",           ServiceTable::Runtime,  kAnyTpl,         EFI_DEVICE_ERROR},
    {"ResetSystem",                         ServiceTable::Runtime,  kAnyTpl,         EFI_DEVICE_ERROR},
    {"UpdateCapsule",                       ServiceTable::Runtime,  kAnyTpl,         EFI_DEVICE_ERROR},
    {"QueryCapsuleCapabilities",            ServiceTable::Runtime,  kAnyTpl,         EFI_DEVICE_ERROR},
    {"QueryVariableInfo",                   ServiceTable::Runtime,  TPL_CALLBACK,    EFI_DEVICE_ERROR},

    {"SmmInstallConfigurationTable",        ServiceTable::Smm,      kAnyTpl,         EFI_DEVICE_ERROR},
    {"SmmAllocatePool",                     ServiceTable::Smm,      kAnyTpl,         EFI_OUT_OF_RESOURCES},
    {"SmmFreePool",                         ServiceTable::Smm,      kAnyTpl,         kNeverFailed},
    {"SmmAllocatePages",                    ServiceTable::Smm,      kAnyTpl,         EFI_OUT_OF_RESOURCES},
    {"SmmFreePages",                        ServiceTable::Smm,      kAnyTpl,         kNeverFailed},
    {"SmmInstallProtocolInterface",         ServiceTable::Smm,      kAnyTpl,         EFI_OUT_OF_RESOURCES},
    {"SmmUninstallProtocolInterface",       ServiceTable::Smm,      kAnyTpl,         EFI_ACCESS_DENIED, true, ServiceKind::Uninstall},
    {"SmmHandleProtocol",                   ServiceTable::Smm,      kAnyTpl,         EFI_UNSUPPORTED},
    {"SmmRegisterProtocolNotify",           ServiceTable::Smm,      kAnyTpl,         EFI_OUT_OF_RESOURCES},
    // Cancelling a registration (a null function) frees it: traced apart, it cannot fail.
    {"SmmRegisterProtocolNotify.Cancel",    ServiceTable::Smm,      kAnyTpl,         kNeverFailed, false},
    {"SmmLocateHandle",                     ServiceTable::Smm,      kAnyTpl,         EFI_DEVICE_ERROR},
    {"SmmLocateProtocol",                   ServiceTable::Smm,      kAnyTpl,         EFI_NOT_FOUND},

    {"SmmBase2.InSmm",                      ServiceTable::Protocol, kAnyTpl,         kNeverFailed},
    {"SmmBase2.GetSmstLocation",            ServiceTable::Protocol, kAnyTpl,         EFI_UNSUPPORTED},
    {"SmmCommunication.Communicate",        ServiceTable::Protocol, kAnyTpl,         EFI_ACCESS_DENIED},
    // PCD reads answer a value and have no failure to give; writes fail on a size mismatch.
    {"Pcd.Get8",                            ServiceTable::Protocol, kAnyTpl,         kNeverFailed},
    {"Pcd.Get16",                           ServiceTable::Protocol, kAnyTpl,         kNeverFailed},
    {"Pcd.Get32",                           ServiceTable::Protocol, kAnyTpl,         kNeverFailed},
    {"Pcd.Get64",                           ServiceTable::Protocol, kAnyTpl,         kNeverFailed},
    {"Pcd.GetBool",                         ServiceTable::Protocol, kAnyTpl,         kNeverFailed},
    {"Pcd.GetPtr",                          ServiceTable::Protocol, kAnyTpl,         kNeverFailed},
    {"Pcd.GetSize",                         ServiceTable::Protocol, kAnyTpl,         kNeverFailed},
    {"Pcd.Set8",                            ServiceTable::Protocol, kAnyTpl,         EFI_INVALID_PARAMETER, true, ServiceKind::PcdWrite},
    {"Pcd.Set16",                           ServiceTable::Protocol, kAnyTpl,         EFI_INVALID_PARAMETER, true, ServiceKind::PcdWrite},
    {"Pcd.Set32",                           ServiceTable::Protocol, kAnyTpl,         EFI_INVALID_PARAMETER, true, ServiceKind::PcdWrite},
    {"Pcd.Set64",                           ServiceTable::Protocol, kAnyTpl,         EFI_INVALID_PARAMETER, true, ServiceKind::PcdWrite},
    {"Pcd.SetBool",                         ServiceTable::Protocol, kAnyTpl,         EFI_INVALID_PARAMETER, true, ServiceKind::PcdWrite},
    {"Pcd.SetPtr",                          ServiceTable::Protocol, kAnyTpl,         EFI_INVALID_PARAMETER, true, ServiceKind::PcdWrite},
    {"Pcd.CallbackOnSet",                   ServiceTable::Protocol, kAnyTpl,         EFI_DEVICE_ERROR},
    {"Pcd.CancelCallback",                  ServiceTable::Protocol, kAnyTpl,         EFI_DEVICE_ERROR},
    {"Pcd.GetNextToken",                    ServiceTable::Protocol, kAnyTpl,         EFI_NOT_FOUND},
    {"Pcd.GetNextTokenSpace",               ServiceTable::Protocol, kAnyTpl,         EFI_NOT_FOUND},
    {"HiiDatabase.NewPackageList",          ServiceTable::Protocol, kAnyTpl,         EFI_OUT_OF_RESOURCES},
    {"HiiDatabase.RemovePackageList",       ServiceTable::Protocol, kAnyTpl,         EFI_DEVICE_ERROR},
    // Every member of the HII database nobody modelled, under one name no fault can single out.
    {"HiiDatabase.(unmodelled)",            ServiceTable::Protocol, kAnyTpl,         EFI_DEVICE_ERROR, false},
    {"HiiString.NewString",                 ServiceTable::Protocol, kAnyTpl,         EFI_OUT_OF_RESOURCES},
    {"HiiString.GetString",                 ServiceTable::Protocol, kAnyTpl,         EFI_DEVICE_ERROR},
    {"HiiString.SetString",                 ServiceTable::Protocol, kAnyTpl,         EFI_OUT_OF_RESOURCES},
    {"HiiString.GetLanguages",              ServiceTable::Protocol, kAnyTpl,         EFI_NOT_FOUND},
    {"HiiString.GetSecondaryLanguages",     ServiceTable::Protocol, kAnyTpl,         EFI_DEVICE_ERROR},

    // The peers: the graphics driver's PCI I/O, the platform information block, and the
    // debug print and address registration protocols of the driver's libraries.
    {"PciIo.Pci.Read",                      ServiceTable::Protocol, kAnyTpl,         EFI_DEVICE_ERROR},
    {"PlatformInfo.GetInfoBlock",           ServiceTable::Protocol, kAnyTpl,         EFI_NOT_FOUND},
    {"DebugPrint.Print",                    ServiceTable::Protocol, kAnyTpl,         EFI_DEVICE_ERROR},
    {"AddressRegistration.RegisterAddress", ServiceTable::Protocol, kAnyTpl,         EFI_DEVICE_ERROR},
    {"AddressRegistration.UnregisterAddress", ServiceTable::Protocol, kAnyTpl,       EFI_DEVICE_ERROR},
};
// clang-format on

// The row of a service, by its name; a name no row has does not compile.
consteval size_t ServiceIndex(std::string_view name) {
  for (size_t i = 0; i < std::size(kServices); ++i) {
    if (name == kServices[i].name) return i;
  }
  throw "no service of that name in kServices";
}
consteval const Service &Svc(std::string_view name) { return kServices[ServiceIndex(name)]; }

// The row of a traced name, or null.
const Service *FindService(std::string_view name);

}  // namespace sim
