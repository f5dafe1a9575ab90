#include "Host/Platform/Misuse.h"

#include <array>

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
constexpr std::array<ByDesign, 15> kByDesign{{
    {MisuseKind::Firmware, "DXE code calls PlatformToDriverQuery in the SMM image", kSmmImageInDxe, kEntryStep},
    {MisuseKind::Firmware, "DXE code calls PlatformToDriverResponse in the SMM image", kSmmImageInDxe, kEntryStep},
    {MisuseKind::Firmware, "DXE code calls GetDebugMask in the SMM image", kSmmImageInDxe, kDebugMaskStep},
    {MisuseKind::Firmware, "DXE code calls SetDebugMask in the SMM image", kSmmImageInDxe, kDebugMaskStep},
    {MisuseKind::Firmware, "DXE code calls S3SaveOnDxeSmmReadyToLock in the SMM image", kSmmImageInDxe, kS3SaveStep},
    {MisuseKind::Firmware, "DXE code calls S3SaveOnReadyToBoot in the SMM image", kSmmImageInDxe, kS3SaveStep},
    {MisuseKind::Firmware, "DXE code calls BdsAwaitedProtocolNotify in the SMM image", kSmmImageInDxe, kBdsStringsStep},
    {MisuseKind::Firmware, "SMM call-out: LocateProtocol, served outside SMRAM, called by BootScriptOnSmmReadyToLock ",
     kSmmCallOut, kSmmReadyToLockStep},
    {MisuseKind::Firmware,
     "SMM call-out: SmmCommunication.Communicate, served outside SMRAM, called by BootScriptOnSmmReadyToLock ",
     kSmmCallOut, kSmmReadyToLockStep},
    {MisuseKind::Firmware, "SMM call-out: LocateProtocol, served outside SMRAM, called by BootScriptOnSmmBootEnd ",
     kSmmCallOut, kSmmBootEndStep},
    {MisuseKind::Firmware,
     "SMM call-out: SmmCommunication.Communicate, served outside SMRAM, called by BootScriptOnSmmBootEnd ",
     kSmmCallOut, kSmmBootEndStep},
    {MisuseKind::Firmware, "boot service after ExitBootServices: LocateProtocol called by BootScriptOnSmmBootEnd",
     kSmmCallOut, kSmmBootEndStep},
    // The refusal of the uninstall of what was never installed touches nothing.
    {MisuseKind::Firmware, "UninstallMultipleProtocolInterfaces: 4C8A2451-C207-405B-9694-99EA13251341 is not installed",
     "the debug mask finaliser withdraws the protocol unconditionally; the refusal touches nothing",
     "the last finaliser uninstalls the debug mask protocol from the image handle whether or not its install worked"},
    // When CreateEvent fails the notification set-up goes on with a NULL event, which a
    // firmware refuses with EFI_INVALID_PARAMETER and no harm done. A stale (closed)
    // event is still flagged: only NULL is allowed.
    {MisuseKind::Firmware, "RegisterProtocolNotify on 0x0,",
     "CreateProtocolNotifyEvent registers the event without checking CreateEvent; a NULL event is refused harmlessly",
     kNotifyEventStep},
    {MisuseKind::Firmware, "SignalEvent(0x0):",
     "CreateProtocolNotifyEvent signals the event without checking CreateEvent; a NULL event is refused harmlessly",
     kNotifyEventStep},
}};

}  // namespace

const char *MisuseKindName(MisuseKind kind) {
  switch (kind) {
    case MisuseKind::Firmware: return "firmware";
    case MisuseKind::Device: return "device";
    case MisuseKind::Peer: return "peer";
  }
  return "?";
}

const ByDesign *AllowedByDesign(MisuseKind kind, const std::string &text) {
  for (const ByDesign &b : kByDesign) {
    if (b.kind == kind && text.rfind(b.textStart, 0) == 0) return &b;
  }
  return nullptr;
}

}  // namespace sim
