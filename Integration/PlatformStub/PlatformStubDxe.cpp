// Entry of the platform stub: installs every piece, then publishes what it laid out
// for the integration client. A piece that fails is reported and the rest still run,
// so that one missing piece shows up as failed checks rather than as no run at all.
#include "Common/TestConsole.h"
#include "PlatformStub.h"

EFI_BOOT_SERVICES *mStubBootServices = nullptr;

namespace {

struct StubPiece {
  const char *Name;
  EFI_STATUS (*Install)(PLATFORM_STUB_INFO_PROTOCOL *Info);
};

// The TSC table and the HOB list come first: the driver reads both in its first steps.
// The flash map and the catalogue fill in PCD values, so they precede the PCD protocol.
constexpr StubPiece kPieces[] = {
    {"TSC frequency table", InstallStubTscTable},
    {"HOB list", InstallStubHobList},
    {"flash device map", InstallStubFlashMap},
    {"flash part catalogue", InstallStubFlashCatalogue},
    {"PCD protocol", InstallStubPcd},
    {"platform information protocol", InstallStubPlatformInfo},
    {"graphics controller PCI I/O", InstallStubPciIo},
};

PLATFORM_STUB_INFO_PROTOCOL mStubInfo = {PLATFORM_STUB_INFO_REVISION, nullptr, 0, 0, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, nullptr};

}  // namespace

extern "C" EFI_STATUS EFIAPI StubEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  mStubBootServices = SystemTable->BootServices;
  ConsoleInit(SystemTable, "PlatformStubDxe: ");

  EFI_STATUS result = EFI_SUCCESS;
  for (const StubPiece &piece : kPieces) {
    const EFI_STATUS status = piece.Install(&mStubInfo);
    Line() << piece.Name << " -> " << Hex{status};
    if (EFI_ERROR(status) && !EFI_ERROR(result)) result = status;
  }

  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = mStubBootServices->InstallProtocolInterface(&handle, &gPlatformStubInfoProtocolGuid,
                                                                        EFI_NATIVE_INTERFACE, &mStubInfo);
  Line() << "stub information protocol -> " << Hex{status};
  return EFI_ERROR(status) ? status : result;
}
