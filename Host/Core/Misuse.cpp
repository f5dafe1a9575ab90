#include "Host/Core/Misuse.h"

#include <array>

namespace sim {
namespace {

// A misuse that follows from the driver's design, matched by kind and by the start of
// its text. Each row says why it is allowed; a check is never weakened instead.
struct ByDesign {
  MisuseKind kind;
  const char *textStart;
  const char *reason;
};
// The SMM boot-end handler saves the boot-time script through the DXE communication
// protocol, so in SMM it calls out of SMRAM after the lock and, when the end of boot is
// ExitBootServices, after the boot services are gone. docs/integration.md: this image is
// not to be dispatched in SMM where call-out protection is needed.
constexpr const char *kSmmBootEndCallOut =
    "the SMM boot-end handler saves through the DXE SMM communication protocol by design; the image is not for "
    "platforms that need SMM call-out protection";
constexpr std::array<ByDesign, 6> kByDesign{{
    {MisuseKind::Firmware, "SMM call-out: LocateProtocol, served outside SMRAM, called by BootScriptOnSmmBootEnd ",
     kSmmBootEndCallOut},
    {MisuseKind::Firmware,
     "SMM call-out: SmmCommunication.Communicate, served outside SMRAM, called by BootScriptOnSmmBootEnd ",
     kSmmBootEndCallOut},
    {MisuseKind::Firmware, "boot service after ExitBootServices: LocateProtocol called by BootScriptOnSmmBootEnd",
     kSmmBootEndCallOut},
    // The debug mask finaliser withdraws the protocol whether or not its install worked,
    // ignoring the status: a firmware refuses the uninstall of what it never installed.
    {MisuseKind::Firmware, "UninstallMultipleProtocolInterfaces: 4C8A2451-C207-405B-9694-99EA13251341 is not installed",
     "the debug mask finaliser withdraws the protocol unconditionally; the refusal touches nothing"},
    // CreateProtocolNotifyEvent examines no status: when CreateEvent fails it goes on with
    // a NULL event, which a firmware refuses with EFI_INVALID_PARAMETER and no harm done.
    // A stale (closed) event is still flagged: only NULL is allowed.
    {MisuseKind::Firmware, "RegisterProtocolNotify on 0x0,",
     "CreateProtocolNotifyEvent registers the event without checking CreateEvent; a NULL event is refused harmlessly"},
    {MisuseKind::Firmware, "SignalEvent(0x0):",
     "CreateProtocolNotifyEvent signals the event without checking CreateEvent; a NULL event is refused harmlessly"},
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

const char *AllowedByDesign(MisuseKind kind, const std::string &text) {
  for (const ByDesign &b : kByDesign) {
    if (b.kind == kind && text.rfind(b.textStart, 0) == 0) return b.reason;
  }
  return nullptr;
}

}  // namespace sim
