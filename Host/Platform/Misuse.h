// What the judges flag: something the driver did that the real machine would notice. A
// firmware service called against its rules, a device used in a way the hardware does
// not take, a peer refusing what the driver handed it. Every flag fails a sweep boot
// unless the by-design table (Host/Platform/Allowances.cpp) allows it by id and subject.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace sim {

enum class MisuseKind : uint8_t { Firmware, Device, Peer };

const char *MisuseKindName(MisuseKind kind);  // "firmware", "device", "peer"

// Every check a judge makes. A new check is an entry here, its row in kMisuseChecks and
// its Flag call; its name stays the same for as long as the check does.
enum class MisuseId : uint8_t {
  // Firmware services called against their rules.
  TplTooHigh,
  RaiseTplBelowCurrent,
  RestoreTplAboveCurrent,
  BadFree,
  MemoryMapNullArgument,
  MemoryMapNoBuffer,
  SignalNoEvent,
  CloseNoEvent,
  NotifyNoEvent,
  UninstallNotInstalled,
  UninstallOtherInterface,
  HiiPackageListRefused,
  InfoBlockSignature,
  DebugPrintUnknownConversion,
  DebugPrintNullFormat,
  AddressNotPointerVariable,
  AddressRegisteredTwice,
  AddressNeverRegistered,
  AddressRegistrationOtherEntry,
  PcdWrongWidth,
  EventNotifyTpl,
  ProtocolInstalledTwice,
  AllocateBadType,
  GetVariableBadArgument,
  EventTypeWithGroup,
  // SMM, the end of boot and the unloaded image.
  SmmCallOut,
  BootServiceAfterExit,
  DxeCallsSmmImage,
  EventNotifiesUnloadedImage,
  SmmNotifyUnloadedImage,
  SmmInterfaceReclaimed,
  SmmWriteOutsideSmram,
  SmmWriteForeignSmram,
  // The calling convention, as the shipped image keeps it under the emulator.
  ConstantObjectWritten,
  CalleeSavedClobbered,
  DirectionFlagOnReturn,
  StackMisalignedAtCall,
  DirectionFlagAtCall,
  // Devices.
  StrayAccess,
  MissingMsr,
  DisplayStatusWidth,
  DisplayStatusWrite,
  FlashHoldOrder,
  FlashOutsideHold,
  FchSmiControl,
  PspSemaphore,
  SmnRegister,
  SfdpRead,
  SpiController,
  ParallelFlash,
  SpiNorCommand,
  // Peers.
  BootManager,
  TscUser,
  DebugMaskUser,
  ListLinks,
  HeapListUser,
  SharedListUser,
  GraphicsDriver,
  S3Resume,
  SecondModule,
  SmmModule,
  BootScriptStateNotMemory,
  CommBufferUnusable,
  CommBufferInSmram,
  CommBufferElsewhere,
  CommSizePastBuffer,
  CommBufferChanged,
  CommunicateShort,
  CommunicateNoHandler,
  LockBoxMessageLength,
  LockBoxHeaderShort,
  LockBoxReturnStatusPreset,
  LockBoxRequestRefused,
  LockBoxSavedTwice,
  LockBoxRestoreNotInPlace,
  BootScriptStatePlacement,
  ListPublishedTwice,
  FoundListChanged,
  BdsSharedState,
  Count  // not a check: how many there are
};

struct MisuseCheck {
  MisuseId id;
  const char *name;  // stable: what a test, a table or a later report names the check by
  MisuseKind kind;
};

inline constexpr MisuseCheck kMisuseChecks[] = {
    {MisuseId::TplTooHigh, "tpl-too-high", MisuseKind::Firmware},
    {MisuseId::RaiseTplBelowCurrent, "raise-tpl-below-current", MisuseKind::Firmware},
    {MisuseId::RestoreTplAboveCurrent, "restore-tpl-above-current", MisuseKind::Firmware},
    {MisuseId::BadFree, "bad-free", MisuseKind::Firmware},
    {MisuseId::MemoryMapNullArgument, "memory-map-null-argument", MisuseKind::Firmware},
    {MisuseId::MemoryMapNoBuffer, "memory-map-no-buffer", MisuseKind::Firmware},
    {MisuseId::SignalNoEvent, "signal-no-event", MisuseKind::Firmware},
    {MisuseId::CloseNoEvent, "close-no-event", MisuseKind::Firmware},
    {MisuseId::NotifyNoEvent, "notify-no-event", MisuseKind::Firmware},
    {MisuseId::UninstallNotInstalled, "uninstall-not-installed", MisuseKind::Firmware},
    {MisuseId::UninstallOtherInterface, "uninstall-other-interface", MisuseKind::Firmware},
    {MisuseId::HiiPackageListRefused, "hii-package-list-refused", MisuseKind::Firmware},
    {MisuseId::InfoBlockSignature, "info-block-signature", MisuseKind::Firmware},
    {MisuseId::DebugPrintUnknownConversion, "debug-print-unknown-conversion", MisuseKind::Firmware},
    {MisuseId::DebugPrintNullFormat, "debug-print-null-format", MisuseKind::Firmware},
    {MisuseId::AddressNotPointerVariable, "address-not-pointer-variable", MisuseKind::Firmware},
    {MisuseId::AddressRegisteredTwice, "address-registered-twice", MisuseKind::Firmware},
    {MisuseId::AddressNeverRegistered, "address-never-registered", MisuseKind::Firmware},
    {MisuseId::AddressRegistrationOtherEntry, "address-registration-other-entry", MisuseKind::Firmware},
    {MisuseId::PcdWrongWidth, "pcd-wrong-width", MisuseKind::Firmware},
    {MisuseId::EventNotifyTpl, "event-notify-tpl", MisuseKind::Firmware},
    {MisuseId::ProtocolInstalledTwice, "protocol-installed-twice", MisuseKind::Firmware},
    {MisuseId::AllocateBadType, "allocate-bad-type", MisuseKind::Firmware},
    {MisuseId::GetVariableBadArgument, "get-variable-bad-argument", MisuseKind::Firmware},
    {MisuseId::EventTypeWithGroup, "event-type-with-group", MisuseKind::Firmware},
    {MisuseId::SmmCallOut, "smm-call-out", MisuseKind::Firmware},
    {MisuseId::BootServiceAfterExit, "boot-service-after-exit", MisuseKind::Firmware},
    {MisuseId::DxeCallsSmmImage, "dxe-calls-smm-image", MisuseKind::Firmware},
    {MisuseId::EventNotifiesUnloadedImage, "event-notifies-unloaded-image", MisuseKind::Firmware},
    {MisuseId::SmmNotifyUnloadedImage, "smm-notify-unloaded-image", MisuseKind::Firmware},
    {MisuseId::SmmInterfaceReclaimed, "smm-interface-reclaimed", MisuseKind::Firmware},
    {MisuseId::SmmWriteOutsideSmram, "smm-write-outside-smram", MisuseKind::Firmware},
    {MisuseId::SmmWriteForeignSmram, "smm-write-foreign-smram", MisuseKind::Firmware},
    {MisuseId::ConstantObjectWritten, "constant-object-written", MisuseKind::Firmware},
    {MisuseId::CalleeSavedClobbered, "callee-saved-clobbered", MisuseKind::Firmware},
    {MisuseId::DirectionFlagOnReturn, "direction-flag-on-return", MisuseKind::Firmware},
    {MisuseId::StackMisalignedAtCall, "stack-misaligned-at-call", MisuseKind::Firmware},
    {MisuseId::DirectionFlagAtCall, "direction-flag-at-call", MisuseKind::Firmware},
    {MisuseId::StrayAccess, "stray-access", MisuseKind::Device},
    {MisuseId::MissingMsr, "missing-msr", MisuseKind::Device},
    {MisuseId::DisplayStatusWidth, "display-status-width", MisuseKind::Device},
    {MisuseId::DisplayStatusWrite, "display-status-write", MisuseKind::Device},
    {MisuseId::FlashHoldOrder, "flash-hold-order", MisuseKind::Device},
    {MisuseId::FlashOutsideHold, "flash-outside-hold", MisuseKind::Device},
    {MisuseId::FchSmiControl, "fch-smi-control", MisuseKind::Device},
    {MisuseId::PspSemaphore, "psp-semaphore", MisuseKind::Device},
    {MisuseId::SmnRegister, "smn-register", MisuseKind::Device},
    {MisuseId::SfdpRead, "sfdp-read", MisuseKind::Device},
    {MisuseId::SpiController, "spi-controller", MisuseKind::Device},
    {MisuseId::ParallelFlash, "parallel-flash", MisuseKind::Device},
    {MisuseId::SpiNorCommand, "spi-nor-command", MisuseKind::Device},
    {MisuseId::BootManager, "boot-manager", MisuseKind::Peer},
    {MisuseId::TscUser, "tsc-user", MisuseKind::Peer},
    {MisuseId::DebugMaskUser, "debug-mask-user", MisuseKind::Peer},
    {MisuseId::ListLinks, "list-links", MisuseKind::Peer},
    {MisuseId::HeapListUser, "heap-list-user", MisuseKind::Peer},
    {MisuseId::SharedListUser, "shared-list-user", MisuseKind::Peer},
    {MisuseId::GraphicsDriver, "graphics-driver", MisuseKind::Peer},
    {MisuseId::S3Resume, "s3-resume", MisuseKind::Peer},
    {MisuseId::SecondModule, "second-module", MisuseKind::Peer},
    {MisuseId::SmmModule, "smm-module", MisuseKind::Peer},
    {MisuseId::BootScriptStateNotMemory, "boot-script-state-not-memory", MisuseKind::Peer},
    {MisuseId::CommBufferUnusable, "comm-buffer-unusable", MisuseKind::Peer},
    {MisuseId::CommBufferInSmram, "comm-buffer-in-smram", MisuseKind::Peer},
    {MisuseId::CommBufferElsewhere, "comm-buffer-elsewhere", MisuseKind::Peer},
    {MisuseId::CommSizePastBuffer, "comm-size-past-buffer", MisuseKind::Peer},
    {MisuseId::CommBufferChanged, "comm-buffer-changed", MisuseKind::Peer},
    {MisuseId::CommunicateShort, "communicate-short", MisuseKind::Peer},
    {MisuseId::CommunicateNoHandler, "communicate-no-handler", MisuseKind::Peer},
    {MisuseId::LockBoxMessageLength, "lock-box-message-length", MisuseKind::Peer},
    {MisuseId::LockBoxHeaderShort, "lock-box-header-short", MisuseKind::Peer},
    {MisuseId::LockBoxReturnStatusPreset, "lock-box-return-status-preset", MisuseKind::Peer},
    {MisuseId::LockBoxRequestRefused, "lock-box-request-refused", MisuseKind::Peer},
    {MisuseId::LockBoxSavedTwice, "lock-box-saved-twice", MisuseKind::Peer},
    {MisuseId::LockBoxRestoreNotInPlace, "lock-box-restore-not-in-place", MisuseKind::Peer},
    {MisuseId::BootScriptStatePlacement, "boot-script-state-placement", MisuseKind::Peer},
    {MisuseId::ListPublishedTwice, "list-published-twice", MisuseKind::Peer},
    {MisuseId::FoundListChanged, "found-list-changed", MisuseKind::Peer},
    {MisuseId::BdsSharedState, "bds-shared-state", MisuseKind::Peer},
};

constexpr const MisuseCheck &CheckOf(MisuseId id) { return kMisuseChecks[static_cast<size_t>(id)]; }
constexpr const char *MisuseName(MisuseId id) { return CheckOf(id).name; }

constexpr bool ChecksInOrder() {
  for (size_t i = 0; i < std::size(kMisuseChecks); ++i) {
    if (static_cast<size_t>(kMisuseChecks[i].id) != i) return false;
  }
  return std::size(kMisuseChecks) == static_cast<size_t>(MisuseId::Count);
}
static_assert(ChecksInOrder(), "kMisuseChecks lists every MisuseId once, in the enum's order");

constexpr bool NamesUnique() {
  for (size_t i = 0; i < std::size(kMisuseChecks); ++i) {
    for (size_t j = i + 1; j < std::size(kMisuseChecks); ++j) {
      if (std::string_view(kMisuseChecks[i].name) == kMisuseChecks[j].name) return false;
    }
  }
  return true;
}
static_assert(NamesUnique(), "each check has a name of its own");

// What a check is about, as its text names it: the service, function, device register or
// peer the rule belongs to; what it was handed (a protocol GUID, an event, an address);
// and, for a call made against the rules, the driver function that made it.
struct MisuseSubject {
  std::string service{};
  std::string object{};
  std::string by{};
  bool operator==(const MisuseSubject &) const = default;
};

struct Misuse {
  MisuseId id;
  MisuseKind kind;
  MisuseSubject subject;
  std::string text;    // what the reports print
  std::string phase;   // what the boot was doing
  std::string caller;  // the innermost driver function on the stack, if any
  const char *allowedBecause = nullptr;  // the by-design table's reason, when it allows this one
  const char *prescribedBy = nullptr;    // and the step of the driver's design that makes it
};

}  // namespace sim
