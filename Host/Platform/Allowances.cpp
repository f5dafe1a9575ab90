#include "Host/Platform/Allowances.h"

#include <algorithm>
#include <cstring>

#include "Guid/BootScript.h"
#include "Host/Firmware/Memory.h"
#include "Host/Firmware/Services.h"
#include "Host/Platform/Platform.h"
#include "Host/Report/Status.h"
#include "Host/Scenario/Scenario.h"
#include "Protocol/Pcd.h"

namespace sim {
namespace {

// Each row says why it is allowed and which step of the driver makes it; a check is
// never weakened instead.
//
// In SMM the driver saves its lock boxes through the DXE communication protocol, so it
// calls out of SMRAM once SMM is locked and, when the end of boot is ExitBootServices,
// after the boot services are gone. docs/integration.md: this image is not to be
// dispatched in SMM where call-out protection is needed.
constexpr const char *kSmmCallOut =
    "the SMM side saves through the DXE SMM communication protocol by design; the image is not for platforms that "
    "need SMM call-out protection";
constexpr const char *kSmmReadyToLockStep =
    "at SMM ready-to-lock the SMM side first runs the DXE ready-to-lock handler, which looks up the DXE "
    "ready-to-lock protocol and the communication protocol and closes and saves the table through lock box requests";
constexpr const char *kSmmBootEndStep =
    "at the end of boot in SMM the table is restored from its lock box and its boot-time part and the state record "
    "are saved in lock boxes";
constexpr const char *kNotifyEventStep =
    "a protocol notification is set up by creating an event, registering it for the protocol and signalling it "
    "once, no status examined";
// In SMM the image lies in SMRAM, and still installs its configuration protocol and
// debug mask protocol with the boot services and creates the DXE events the S3 save
// library and the boot-manager strings ask for: DXE code that calls them runs code in
// SMRAM. docs/integration.md: the image is not to be dispatched in SMM where DXE code
// reaches it.
constexpr const char *kSmmImageInDxe =
    "an image dispatched in SMM installs its DXE interfaces and events as it does outside SMM, by design; the image "
    "is not for SMM dispatch where DXE code reaches them";
constexpr const char *kEntryStep =
    "the module entry installs the configuration protocol on a new handle with the boot services, in SMM too";
constexpr const char *kDebugMaskStep =
    "the debug mask step installs the debug mask protocol on the image handle with the boot services, in SMM too";
constexpr const char *kS3SaveStep =
    "the S3 save library's initialiser creates a DXE SMM ready-to-lock notification and a ready-to-boot event, in "
    "SMM too";
constexpr const char *kBdsStringsStep =
    "the boot-manager strings step awaits its protocol with a DXE protocol notification, in SMM too";
// Driver code is named as the platform knows it (DriverCallback), not by its symbols:
// the member a caller calls, or the notification and what it was registered for.
constexpr const char *kReadyToLockNotify = "the SMM protocol notify function for gEfiSmmReadyToLockProtocolGuid";
constexpr const char *kExitNotify = "the SMM protocol notify function for gSmmExitBootServicesProtocolGuid";
constexpr const char *kLegacyBootNotify = "the SMM protocol notify function for gSmmLegacyBootProtocolGuid";
constexpr ByDesign kByDesign[] = {
    {MisuseId::DxeCallsSmmImage, "", "", "EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL.Query", kSmmImageInDxe, kEntryStep},
    {MisuseId::DxeCallsSmmImage, "", "", "EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL.Response", kSmmImageInDxe,
     kEntryStep},
    {MisuseId::DxeCallsSmmImage, "", "", "DEBUG_MASK_PROTOCOL.GetDebugMask", kSmmImageInDxe, kDebugMaskStep},
    {MisuseId::DxeCallsSmmImage, "", "", "DEBUG_MASK_PROTOCOL.SetDebugMask", kSmmImageInDxe, kDebugMaskStep},
    {MisuseId::DxeCallsSmmImage, "", "", "the event notify function for gEfiDxeSmmReadyToLockProtocolGuid",
     kSmmImageInDxe, kS3SaveStep},
    {MisuseId::DxeCallsSmmImage, "", "", "the event notify function for gEfiEventReadyToBootGuid", kSmmImageInDxe,
     kS3SaveStep},
    {MisuseId::DxeCallsSmmImage, "", "", "the event notify function for gBdsAwaitedProtocolGuid", kSmmImageInDxe,
     kBdsStringsStep},
    {MisuseId::SmmCallOut, "LocateProtocol", "", kReadyToLockNotify, kSmmCallOut, kSmmReadyToLockStep},
    {MisuseId::SmmCallOut, "SmmCommunication.Communicate", "", kReadyToLockNotify, kSmmCallOut, kSmmReadyToLockStep},
    {MisuseId::SmmCallOut, "LocateProtocol", "", kExitNotify, kSmmCallOut, kSmmBootEndStep},
    {MisuseId::SmmCallOut, "SmmCommunication.Communicate", "", kExitNotify, kSmmCallOut, kSmmBootEndStep},
    {MisuseId::BootServiceAfterExit, "LocateProtocol", "", kExitNotify, kSmmCallOut, kSmmBootEndStep},
    {MisuseId::SmmCallOut, "LocateProtocol", "", kLegacyBootNotify, kSmmCallOut, kSmmBootEndStep},
    {MisuseId::SmmCallOut, "SmmCommunication.Communicate", "", kLegacyBootNotify, kSmmCallOut, kSmmBootEndStep},
    {MisuseId::BootServiceAfterExit, "LocateProtocol", "", kLegacyBootNotify, kSmmCallOut, kSmmBootEndStep},
    // The refusal of the uninstall of what was never installed touches nothing.
    {MisuseId::UninstallNotInstalled, "UninstallMultipleProtocolInterfaces", "4C8A2451-C207-405B-9694-99EA13251341", "",
     "the debug mask finaliser withdraws the protocol unconditionally; the refusal touches nothing",
     "the last finaliser uninstalls the debug mask protocol from the image handle whether or not its install worked"},
    // When CreateEvent fails the notification set-up goes on with a NULL event, which a
    // firmware refuses with EFI_INVALID_PARAMETER and no harm done. A stale (closed)
    // event is still flagged: only NULL is allowed.
    {MisuseId::NotifyNoEvent, "RegisterProtocolNotify", "0x0", "",
     "CreateProtocolNotifyEvent registers the event without checking CreateEvent; a NULL event is refused harmlessly",
     kNotifyEventStep},
    {MisuseId::SignalNoEvent, "SignalEvent", "0x0", "",
     "CreateProtocolNotifyEvent signals the event without checking CreateEvent; a NULL event is refused harmlessly",
     kNotifyEventStep},
};

// Assertion halts that a failed call raises by design, by the driver function that made
// the call.
struct DesignedHalt {
  const char *service;
  const char *caller;
  uint32_t code;
};
const DesignedHalt kDesignedHalts[] = {
    {Svc("AllocatePool").name, "AddHeapRecord", 0x80211},                     // a runtime-data heap record node
    {Svc("AllocatePool").name, "AddHeapRecord", 0x80214},                     // a boot-data heap record node
    {Svc("InstallProtocolInterface").name, "InitializeHeapList", 0x80302},     // the heap list cannot be published
    {Svc("SmmInstallProtocolInterface").name, "InitializeHeapList", 0x80302},  // the same, in SMM
    {Svc("CloseEvent").name, "S3SaveLibraryFinalize", 0xA0970},  // the S3 save library's events, after a failed entry
    {Svc("CloseEvent").name, "S3SaveLibraryFinalize", 0xA0975},
};

// Protocols in the driver's dependency expression.
struct Required {
  const EFI_GUID *guid;
  const char *name;
};
const Required kRequiredProtocols[] = {
    {&gEfiPcdProtocolGuid, "EFI_PCD_PROTOCOL"},
};

}  // namespace

const ByDesign *AllowedByDesign(MisuseId id, const MisuseSubject &subject) {
  for (const ByDesign &b : kByDesign) {
    if (b.id == id && subject.service == b.service && subject.object == b.object && subject.by == b.by) return &b;
  }
  return nullptr;
}

std::vector<uint32_t> DesignedHaltsOf(const Platform &p) {
  std::vector<uint32_t> codes;
  // The shipped image inlines these functions away, so its call sites have no names:
  // there a designed halt is matched by the service alone.
  const bool namedCallSites = p.scenario.image.empty();
  for (const Platform::Injection &i : p.injections) {
    for (const DesignedHalt &h : kDesignedHalts) {
      const bool fromThere = !namedCallSites || std::any_of(i.callers.begin(), i.callers.end(), [&](const std::string &c) {
        return Platform::PlainName(c) == h.caller;
      });
      if (i.service == h.service && fromThere) codes.push_back(h.code);
    }
  }
  return codes;
}

const char *RequiredProtocol(const EFI_GUID &guid) {
  for (const Required &r : kRequiredProtocols) {
    if (SameGuid(*r.guid, guid)) return r.name;
  }
  return nullptr;
}

// The shared state record, once locked, is kept: its table-base lock box restores into
// it, so the record stays live, never dangling.
bool BootScriptPcdKept(uint64_t token, uint64_t value, const Allocation &live) {
  return token == PCD_BOOT_SCRIPT_STATE_ADDRESS && value + sizeof(BOOT_SCRIPT_TABLE_STATE) <= live.address + live.size &&
         reinterpret_cast<const BOOT_SCRIPT_TABLE_STATE *>(value)->Locked == 1;
}

}  // namespace sim
