#include "Host/Core/Platform.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>

#include "Host/Core/Areas.h"
#include "Host/Core/DriverCall.h"
#include "Host/Core/Scenario.h"
#include "Host/Core/Status.h"

namespace sim {

Platform *gPlatform = nullptr;

Platform::Platform(const Scenario &s)
    : scenario(s),
      protocols([this](EFI_EVENT e) { (void)events.Signal(e); }),
      smmProtocols([](EFI_EVENT) {}) {
  InitBootServices(bootServices);
  InitRuntimeServices(runtimeServices);
  systemTable.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  systemTable.Hdr.Revision = (2U << 16) | 70U;
  systemTable.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  systemTable.FirmwareVendor = const_cast<CHAR16 *>(u"dxe-sim");
  systemTable.BootServices = &bootServices;
  systemTable.RuntimeServices = &runtimeServices;
  faults = s.faults;
  BuildPlatform(*this, s);
}

Platform::~Platform() {
  if (gPlatform == this) gPlatform = nullptr;
}

EFI_STATUS Platform::SetConfigurationTable(const EFI_GUID &guid, void *table) {
  auto it = std::find_if(configTables_.begin(), configTables_.end(),
                         [&](const EFI_CONFIGURATION_TABLE &t) { return SameGuid(t.VendorGuid, guid); });
  if (table == nullptr) {
    if (it == configTables_.end()) return EFI_NOT_FOUND;
    configTables_.erase(it);
  } else if (it != configTables_.end()) {
    it->VendorTable = table;
  } else {
    configTables_.push_back({guid, table});
  }
  systemTable.NumberOfTableEntries = configTables_.size();
  systemTable.ConfigurationTable = configTables_.empty() ? nullptr : configTables_.data();
  return EFI_SUCCESS;
}

// Null can only mean that the GUID is absent, since SetConfigurationTable does not store a null
// table.
void *Platform::FindConfigurationTable(const EFI_GUID &guid) const {
  for (const auto &t : configTables_) {
    if (SameGuid(t.VendorGuid, guid)) return t.VendorTable;
  }
  return nullptr;
}

std::vector<std::string> Platform::DriverCallers() const {
  if (crossing != nullptr) return crossing->Callers();
  void *frames[48];
  const int n = backtrace(frames, 48);
  std::vector<std::string> callers;
  for (int i = 0; i < n; ++i) {
    const auto pc = reinterpret_cast<uint64_t>(frames[i]);
    if (pc < driverBase || pc - driverBase >= driverSize) continue;
    Dl_info info{};
    if (dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr) callers.emplace_back(info.dli_sname);
  }
  return callers;
}

Platform::ServiceCall Platform::Enter(const char *service) {
  const uint32_t n = ++callCounts_[service];
  std::vector<std::string> callers = DriverCallers();
  NoteStep(callers);
  if (!stepsSeen.empty() && stepsSeen.back().step == step) ++stepsSeen.back().calls;
  ServiceCall call{trace.Events().size(), std::nullopt};
  trace.Add({TraceKind::Call, service, n, 0, 0, 0, callers.empty() ? std::string() : callers.front()});
  bool walked = false;
  for (const FaultSpec &f : faults) {
    if (f.service != service) continue;
    bool hit = false;
    if (f.caller.empty()) {
      hit = (f.call == n);
    } else {
      if (!walked) {
        walked = true;
        std::sort(callers.begin(), callers.end());
        callers.erase(std::unique(callers.begin(), callers.end()), callers.end());
        for (const std::string &c : callers) ++callerCounts_[std::string(service) + "@" + c];
      }
      hit = std::find(callers.begin(), callers.end(), f.caller) != callers.end() &&
            callerCounts_[std::string(service) + "@" + f.caller] == f.call;
    }
    if (hit && !call.injected) {
      trace.Note(std::string("injected ") + StatusName(f.status) + " into call " + std::to_string(n) + " of " +
                 service + (f.caller.empty() ? "" : " from " + f.caller));
      call.injected = f.status;
    }
  }
  return call;
}

void Platform::ObserveStep() { NoteStep(DriverCallers()); }

void Platform::NoteStep(const std::vector<std::string> &callers) {
  const EntryStep *now = StepOfCallers(callers);
  if (now == step) return;
  step = now;
  if (now == nullptr) return;
  trace.Note(StepLabel(*now));
  stepsSeen.push_back({now, 0});
}

uint64_t Platform::Leave(const ServiceCall &call, uint64_t status) {
  trace.At(call.traceIndex).status = status;
  return status;
}

void Platform::Flag(MisuseKind kind, std::string text) {
  trace.Fault(text);
  const std::vector<std::string> callers = DriverCallers();
  NoteStep(callers);
  Misuse m{kind, std::move(text), memory.Phase(), callers.empty() ? std::string() : callers.front()};
  m.allowedBecause = AllowedByDesign(kind, m.text);
  misuse.push_back(std::move(m));
}

EFI_HANDLE Platform::InstallComponentProtocol(const EFI_GUID &guid, void *interface, const std::string &owner,
                                              EFI_HANDLE handle) {
  (void)protocols.Install(&handle, guid, interface, owner);
  // Install is given the address of the local handle, so a handle it creates for a null one
  // reaches the caller this way.
  return handle;
}

}  // namespace sim
