// The flash device map and the flash memory it describes, as the stub laid them out.
// The flash region service reads both in place at start-up (the zero-identifier
// region, the volume header's length) and must leave them as they were. The version
// region is read only after the boot-manager package is registered, which U-Boot
// refuses (see the boot-manager strings group), so its strings show nowhere here.
#include "Check.h"
#include "CheckContext.h"
#include "Common/TestConsole.h"
#include "Guid/FlashMap.h"
#include "Protocol/Pcd.h"

VOID RunFlashMapChecks(const CheckContext &Context, CheckGroup &Group) {
  const PLATFORM_STUB_INFO_PROTOCOL *stub = Context.Stub;
  EFI_PCD_PROTOCOL *pcd = LocatePcd(Context.BootServices);
  if (stub == nullptr || stub->FlashDeviceMap == nullptr || pcd == nullptr) {
    Group.Expect(FALSE, "the stub laid out a flash device map and serves the PCDs");
    return;
  }
  const UINT8 *map = stub->FlashDeviceMap;
  UINT8 sum = 0;
  for (UINTN i = 0; i < sizeof(FLASH_DEVICE_MAP_HEADER); ++i) sum = static_cast<UINT8>(sum + map[i]);
  Group.Expect((map[0] == 'R' && map[1] == 'V' && map[2] == 'M' && map[3] == 'P' && sum == 0) ? TRUE : FALSE,
               "the driver was given a map with \"RVMP\" and a header sum of 0");
  Group.ExpectEqual("PcdFlashDeviceMapAddress still points at the map",
                    pcd->Get64(&gFlashMapTokenSpaceGuid, kPcdFlashDeviceMapAddressToken),
                    reinterpret_cast<UINT64>(map));
  const UINT64 hash =
      StubHash(StubHash(kStubHashSeed, map, stub->FlashDeviceMapSize), stub->FlashImage, stub->FlashImageSize);
  Group.ExpectEqual("map and flash memory are byte for byte as laid out", hash, stub->FlashLayoutHash);
  Group.ExpectEqual("start-up went on to the module entry", Context.DriverStartStatus, EFI_SUCCESS);
  Line() << "note: under U-Boot the version strings are never read: the string package is refused first";
}
