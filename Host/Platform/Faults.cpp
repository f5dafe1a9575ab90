#include "Host/Platform/Faults.h"

#include <algorithm>

#include "Host/Platform/DriverImage.h"
#include "Host/Platform/Platform.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Scenario/ScenarioReader.h"
#include "Host/Scenario/ServiceCall.h"

namespace sim {

// Every service the simulated firmware, its protocols and its peers trace by name.
// Tests/Host/Platform/FaultsTest.cpp boots the examples and finds each traced name here.
const std::vector<std::string> &KnownServices() {
  static const std::vector<std::string> kNames = {
      "AddressRegistration.RegisterAddress", "AddressRegistration.UnregisterAddress", "AllocatePages",
      "AllocatePool", "CalculateCrc32", "CheckEvent", "CloseEvent", "CloseProtocol", "ConnectController",
      "ConvertPointer", "CopyMem", "CreateEvent", "CreateEventEx", "DebugPrint.Print",
      "DisconnectController", "Exit", "ExitBootServices", "FreePages", "FreePool", "GetMemoryMap",
      "GetNextHighMonotonicCount", "GetNextMonotonicCount", "GetNextVariableName", "GetTime",
      "GetVariable", "GetWakeupTime", "HandleProtocol", "HiiDatabase.NewPackageList",
      "HiiDatabase.RemovePackageList", "HiiString.GetLanguages", "HiiString.GetSecondaryLanguages",
      "HiiString.GetString", "HiiString.NewString", "HiiString.SetString", "InstallConfigurationTable",
      "InstallMultipleProtocolInterfaces", "InstallProtocolInterface", "LoadImage", "LocateDevicePath",
      "LocateHandle", "LocateHandleBuffer", "LocateProtocol", "OpenProtocol", "OpenProtocolInformation",
      "Pcd.CallbackOnSet", "Pcd.CancelCallback", "Pcd.Get16", "Pcd.Get32", "Pcd.Get64", "Pcd.Get8",
      "Pcd.GetBool", "Pcd.GetNextToken", "Pcd.GetNextTokenSpace", "Pcd.GetPtr", "Pcd.GetSize",
      "Pcd.Set16", "Pcd.Set32", "Pcd.Set64", "Pcd.Set8", "Pcd.SetBool", "Pcd.SetPtr", "PciIo.Pci.Read",
      "PlatformInfo.GetInfoBlock", "ProtocolsPerHandle", "QueryCapsuleCapabilities", "QueryVariableInfo",
      "RegisterProtocolNotify", "ReinstallProtocolInterface", "ResetSystem", "SetMem", "SetTime",
      "SetTimer", "SetVariable", "SetVirtualAddressMap", "SetWakeupTime", "SetWatchdogTimer",
      "SignalEvent", "SmmAllocatePages", "SmmAllocatePool", "SmmBase2.GetSmstLocation", "SmmBase2.InSmm",
      "SmmCommunication.Communicate", "SmmFreePages", "SmmFreePool", "SmmHandleProtocol",
      "SmmInstallConfigurationTable", "SmmInstallProtocolInterface", "SmmLocateHandle",
      "SmmLocateProtocol", "SmmRegisterProtocolNotify", "SmmUninstallProtocolInterface", "Stall",
      "StartImage", "UninstallMultipleProtocolInterfaces", "UninstallProtocolInterface", "UnloadImage",
      "UpdateCapsule", "WaitForEvent"
  };
  return kNames;
}

bool IsKnownService(const std::string &name) {
  const auto &names = KnownServices();
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool IsDriverFunction(const Scenario &s, const std::string &name) {
  try {
    const DriverImage &image =
        DriverImage::Get(s.displayPolicyOverride ? DriverVariant::Override : DriverVariant::NoOverride);
    return image.Symbol(name.c_str()) != nullptr;
  } catch (const std::runtime_error &e) {
    throw ScenarioError(std::string("cannot check a fault's caller: ") + e.what());
  }
}

void LoadServiceCall(ScenarioReader &r, const toml::table &t, const std::string &path, const Scenario &s,
                     const std::string &service, uint32_t &call, std::string &caller) {
  if (!IsKnownService(service)) {
    r.Fail(KeyPath(path, "service"), "unknown service \"" + service + "\" (names as the trace writes them: " +
                                         "AllocatePool, Pcd.Get64, PciIo.Pci.Read, ...)");
  }
  if (auto v = r.Int(t, path, "call", 1, 0xFFFFFFFF)) call = static_cast<uint32_t>(*v);
  if (auto v = r.String(t, path, "caller")) caller = *v;
  if (!caller.empty() && !IsDriverFunction(s, caller)) {
    r.Fail(KeyPath(path, "caller"), "the driver image has no function \"" + caller + "\"");
  }
}

std::vector<FaultSpec> UnfiredFaults(const Platform &p) {
  std::vector<FaultSpec> out;
  for (size_t i = 0; i < p.faults.size(); ++i) {
    if (i >= p.faultFired.size() || !p.faultFired[i]) out.push_back(p.faults[i]);
  }
  return out;
}

std::string FaultText(const FaultSpec &f) {
  return "call " + std::to_string(f.call) + " of " + f.service + (f.caller.empty() ? "" : " from " + f.caller);
}

}  // namespace sim
