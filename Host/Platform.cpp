/*
 * Sets up the simulated firmware's system table and keeps its configuration tables, and brackets
 * service calls for the trace. Enter counts and records a call and picks any fault to inject;
 * Leave later completes that same record with the status.
 */
#include "Platform.h"

#include <algorithm>

#include "PlatformBuilder.h"
#include "Scenario.h"
#include "Status.h"

namespace sim {

Platform *gPlatform = nullptr;

// The system table points at members and the protocol callback captures this, so both hold only
// while the object stays at its address. Faults are copied before BuildPlatform, so Enter can
// match them from then on.
Platform::Platform(const Scenario &s)
    : scenario(s),
      protocols([this](EFI_EVENT e) { (void)events.Signal(e); }),
      smmProtocols([](EFI_EVENT) {}) {
  InitBootServices(bootServices);
  InitRuntimeServices(runtimeServices);
  systemTable.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  // Major version in the upper half, minor in the lower: 2 and 70 give 0x00020046, UEFI 2.7.
  systemTable.Hdr.Revision = (2U << 16) | 70U;
  systemTable.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  systemTable.FirmwareVendor = const_cast<CHAR16 *>(u"dxe-sim");
  systemTable.BootServices = &bootServices;
  systemTable.RuntimeServices = &runtimeServices;
  faults = s.faults;
  BuildPlatform(*this, s);
}

Platform::~Platform() {
  // Another platform may be the current one by now, and its pointer must survive.
  if (gPlatform == this) gPlatform = nullptr;
}

// A null table removes the entry, a known GUID has its pointer replaced in place, and a new GUID
// is appended.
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
  // Adding can move the vector's storage, so pointer and count are republished after each change.
  systemTable.NumberOfTableEntries = configTables_.size();
  systemTable.ConfigurationTable = configTables_.empty() ? nullptr : configTables_.data();
  return EFI_SUCCESS;
}

void *Platform::FindConfigurationTable(const EFI_GUID &guid) const {
  for (const auto &t : configTables_) {
    if (SameGuid(t.VendorGuid, guid)) return t.VendorTable;
  }
  return nullptr;
}

Platform::ServiceCall Platform::Enter(const char *service) {
  const uint32_t n = ++callCounts_[service];
  // Taken before Add, so the size is the index the new event will get.
  ServiceCall call{trace.Events().size(), std::nullopt};
  trace.Add({TraceKind::Call, service, n, 0, 0, 0});
  for (const FaultSpec &f : faults) {
    // Call numbers start at 1 for each service, and the first matching fault wins.
    if (f.call == n && f.service == service) {
      trace.Note(std::string("injected ") + StatusName(f.status) + " into call " + std::to_string(n) + " of " +
                 service);
      call.injected = f.status;
      break;
    }
  }
  return call;
}

uint64_t Platform::Leave(const ServiceCall &call, uint64_t status) {
  trace.At(call.traceIndex).status = status;
  return status;
}

// Install works on the local copy of handle, so a handle it fills in reaches the caller only
// through the return value.
EFI_HANDLE Platform::InstallComponentProtocol(const EFI_GUID &guid, void *interface, const std::string &owner,
                                              EFI_HANDLE handle) {
  (void)protocols.Install(&handle, guid, interface, owner);
  return handle;
}

}  // namespace sim
