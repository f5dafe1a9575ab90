// IntegrationClient.efi, started by U-Boot as \EFI\BOOT\BOOTX64.EFI: prepares the
// processor the way the x64 UEFI convention expects, loads and starts the platform
// stub and then DisplayConfigDxe.efi from the same volume, runs every check group,
// prints the closing line "N passed, N failed" and resets the machine.
#include "Check.h"
#include "CheckContext.h"
#include "Common/TestConsole.h"
#include "ImageLoader.h"
#include "ProcessorSetup.h"
#include "Protocol/LoadedImage.h"

namespace {

constexpr CHAR16 kStubPath[] = u"\\EFI\\DisplayConfig\\PlatformStubDxe.efi";
constexpr CHAR16 kDriverPath[] = u"\\EFI\\DisplayConfig\\DisplayConfigDxe.efi";

VOID NoteImage(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Image, const char *Name) {
  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  if (Image == nullptr || EFI_ERROR(BootServices->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid,
                                                                 reinterpret_cast<VOID **>(&loaded)))) {
    return;
  }
  NoteImageForCrashReport(Name, loaded->ImageBase, loaded->ImageSize);
  Line() << Name << " loaded at " << Hex{reinterpret_cast<UINT64>(loaded->ImageBase)} << ", "
         << Hex{loaded->ImageSize} << " bytes";
}

// LoadImage then StartImage; the load status goes to LoadStatus, the entry's to the result.
EFI_STATUS LoadAndStart(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE ClientImage, const CHAR16 *Path,
                        const char *Name, EFI_STATUS *LoadStatus, EFI_HANDLE *Image) {
  *LoadStatus = LoadImageFromBootVolume(BootServices, ClientImage, Path, Image);
  Line() << "LoadImage " << Name << " -> " << Hex{*LoadStatus};
  if (EFI_ERROR(*LoadStatus)) return EFI_NOT_STARTED;
  NoteImage(BootServices, *Image, Name);
  const EFI_STATUS status = BootServices->StartImage(*Image, nullptr, nullptr);
  Line() << "StartImage " << Name << " -> " << Hex{status};
  return status;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ClientEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EnableSse();
  InstallCrashReport(SystemTable);
  ConsoleInit(SystemTable, "IntegrationClient: ");
  EFI_BOOT_SERVICES *bs = SystemTable->BootServices;
  // The checks take seconds; the boot manager's watchdog must not reset the machine.
  bs->SetWatchdogTimer(0, 0, 0, nullptr);
  Line() << "start";
  NoteImage(bs, ImageHandle, "IntegrationClient");

  CheckContext context = {};
  context.ClientImage = ImageHandle;
  context.SystemTable = SystemTable;
  context.BootServices = bs;

  for (UINTN i = 0; i < kCheckGroupCount; ++i) {
    if (kCheckGroups[i].Prepare != nullptr) kCheckGroups[i].Prepare(context);
  }

  EFI_STATUS stubLoad = EFI_SUCCESS;
  EFI_HANDLE stubImage = nullptr;
  context.StubStartStatus = LoadAndStart(bs, ImageHandle, kStubPath, "PlatformStubDxe", &stubLoad, &stubImage);
  if (!EFI_ERROR(context.StubStartStatus)) {
    VOID *info = nullptr;
    if (!EFI_ERROR(bs->LocateProtocol(&gPlatformStubInfoProtocolGuid, nullptr, &info))) {
      context.Stub = static_cast<const PLATFORM_STUB_INFO_PROTOCOL *>(info);
    }
  }

  EFI_HANDLE driverImage = nullptr;
  context.DriverStartStatus =
      LoadAndStart(bs, ImageHandle, kDriverPath, "DisplayConfigDxe", &context.DriverLoadStatus, &driverImage);
  context.DriverImage = driverImage;

  for (UINTN i = 0; i < kCheckGroupCount; ++i) {
    CheckGroup group(kCheckGroups[i].Name);
    kCheckGroups[i].Run(context, group);
    if (group.Passed() + group.Failed() == 0) group.Expect(FALSE, "the group ran at least one check");
    Line() << "group " << group.Name() << ": " << Dec{group.Passed()} << " passed, " << Dec{group.Failed()}
           << " failed";
  }

  Line() << Dec{TotalPassed()} << " passed, " << Dec{TotalFailed()} << " failed";
  SystemTable->RuntimeServices->ResetSystem(EfiResetCold, TotalFailed() == 0 ? EFI_SUCCESS : EFI_ABORTED, 0,
                                            nullptr);
  return EFI_SUCCESS;
}
