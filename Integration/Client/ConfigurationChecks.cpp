// The platform-to-driver configuration protocol as the graphics driver of the AMD
// controller uses it: find it, query its instances, give the blocks back. Expected
// values are this platform's, written out here rather than taken from the driver.
#include "Check.h"
#include "CheckContext.h"
#include "Common/TestConsole.h"
#include "Library/Memory.h"
#include "Library/CpuLib.h"
#include "Protocol/PlatformToDriverConfiguration.h"

namespace {

constexpr EFI_GUID kParameterTypeGuid = MakeGuid("18B95167-2ED8-447D-A65D-D0E5E6F5D989");
constexpr UINTN kStatusByteAddress = 0xFE802002;

// Both tables hold the same six IDs. Only 0x80010400 moves, from slot 0 to slot 4, and 0x80010100
// stays last in both.
constexpr UINT32 kPanelFirst[6] = {0x80010400, 0x80010300, 0x80010301, 0x80010302, 0x80010303, 0x80010100};
constexpr UINT32 kPanelLater[6] = {0x80010300, 0x80010301, 0x80010302, 0x80010303, 0x80010400, 0x80010100};

// Out-values that Query must overwrite or leave alone, told apart from real ones.
VOID *const kUntouchedBlock = reinterpret_cast<VOID *>(0x5A5A5A5A5A5A5A5AULL);
// Neither marker points at real memory: they are there to be compared, never dereferenced.
EFI_GUID *const kUntouchedGuid = reinterpret_cast<EFI_GUID *>(0xA5A5A5A5A5A5A5A5ULL);

struct QueryResult {
  EFI_STATUS Status;
  EFI_GUID *TypeGuid;
  VOID *Block;
  UINTN Size;
};

// Every call starts from fresh markers, so a value left by an earlier query cannot satisfy a later
// check. The size starts at 0x77, which is none of the sizes expected here (68, 84 and 0). The
// protocol takes the instance by pointer, hence the local copy.
QueryResult Query(EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL *Protocol, EFI_HANDLE Controller, UINTN Instance) {
  QueryResult r = {EFI_SUCCESS, kUntouchedGuid, kUntouchedBlock, 0x77};
  UINTN instance = Instance;
  r.Status = Protocol->Query(Protocol, Controller, nullptr, &instance, &r.TypeGuid, &r.Block, &r.Size);
  return r;
}

// NULL and the marker are ruled out first, because CompareGuid reads through the pointer.
BOOLEAN IsParameterType(const EFI_GUID *Guid) {
  return (Guid != nullptr && Guid != kUntouchedGuid && CompareGuid(Guid, &kParameterTypeGuid)) ? TRUE : FALSE;
}

// The range is half open: From 28, To 68 covers bytes 28 to 67.
BOOLEAN AllZero(const UINT8 *Bytes, UINTN From, UINTN To) {
  for (UINTN i = From; i < To; ++i) {
    if (Bytes[i] != 0) return FALSE;
  }
  return TRUE;
}

// The protocol must sit on a handle that carries it alone, not on the image handle.
EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL *FindProtocol(const CheckContext &Context, CheckGroup &Group) {
  EFI_BOOT_SERVICES *bs = Context.BootServices;
  EFI_HANDLE *handles = nullptr;
  UINTN count = 0;
  EFI_STATUS status =
      bs->LocateHandleBuffer(ByProtocol, &gEfiPlatformToDriverConfigurationProtocolGuid, nullptr, &count, &handles);
  // A failed lookup counts as 0 handles, so this one check covers both an error and a wrong count.
  if (!Group.ExpectEqual("one handle carries the configuration protocol", EFI_ERROR(status) ? 0 : count, 1)) {
    // A successful lookup hands over a pool buffer even when the count is wrong, so it is freed on
    // this path too.
    if (!EFI_ERROR(status)) bs->FreePool(handles);
    return nullptr;
  }
  // The handle is copied out first, since handles[0] lies in the buffer that is freed next.
  const EFI_HANDLE handle = handles[0];
  bs->FreePool(handles);
  Group.Expect(handle != Context.DriverImage ? TRUE : FALSE, "that handle is not the driver's image handle");

  EFI_GUID **protocols = nullptr;
  UINTN protocolCount = 0;
  status = bs->ProtocolsPerHandle(handle, &protocols, &protocolCount);
  Group.ExpectEqual("the configuration protocol is the only protocol on its handle",
                    EFI_ERROR(status) ? 0 : protocolCount, 1);
  // Only the array belongs to the caller; the GUIDs its entries point to stay with the firmware.
  if (!EFI_ERROR(status)) bs->FreePool(protocols);

  EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL *protocol = nullptr;
  status = bs->HandleProtocol(handle, &gEfiPlatformToDriverConfigurationProtocolGuid,
                              reinterpret_cast<VOID **>(&protocol));
  return EFI_ERROR(status) ? nullptr : protocol;
}

}  // namespace

// Follows two blocks through their life: a query obtains each, its contents are checked, and
// Response gives it back. Page counts of ACPI reclaim memory, taken around these steps, show
// whether a block was really allocated, kept or freed. A failed query skips the checks that would
// read its block and the Response calls for it.
VOID RunConfigurationChecks(const CheckContext &Context, CheckGroup &Group) {
  EFI_BOOT_SERVICES *bs = Context.BootServices;
  EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL *protocol = FindProtocol(Context, Group);
  if (protocol == nullptr || Context.Stub == nullptr || Context.Stub->GraphicsController == nullptr) {
    Group.Expect(FALSE, "configuration protocol and the stub's graphics controller are both present");
    return;
  }
  const EFI_HANDLE controller = Context.Stub->GraphicsController;
  // Both baselines must be taken before the first query: the page count is compared again after
  // the queries and at the very end, the read counter after instance 0.
  const UINT64 reclaimBefore = PagesOfMemoryType(bs, EfiACPIReclaimMemory);
  const UINT32 readsBefore = Context.Stub->GraphicsConfigReads;

  // Instance 0: the six display output IDs in the order this machine's status byte
  // asks for. QEMU has nothing at that address, so the byte is read the same way here.
  const UINT8 statusByte = MmioRead8(kStatusByteAddress);
  // Bit 1 decides: 0x02 and 0xFF mean panel first, 0x00 and 0xFD mean panel later.
  const BOOLEAN panelFirst = (statusByte == 0xFF || (statusByte & 0x02) != 0) ? TRUE : FALSE;
  Line() << "display status byte " << Hex{statusByte} << ": internal panel "
         << (panelFirst ? "first" : "after the external outputs");
  const QueryResult order = Query(protocol, controller, 0);
  if (Group.ExpectEqual("Query instance 0 on 1002:1636", order.Status, EFI_SUCCESS)) {
    Group.ExpectEqual("instance 0 block is 68 bytes", order.Size, 68);
    Group.Expect(IsParameterType(order.TypeGuid), "instance 0 carries ParameterTypeGuid 18B95167-...");
    const UINT8 *b = static_cast<const UINT8 *>(order.Block);
    const UINT32 *want = panelFirst ? kPanelFirst : kPanelLater;
    BOOLEAN sameOrder = TRUE;
    for (UINTN i = 0; i < 6; ++i) {
      // Slot 0 is at offset 4 and slot 5 at offset 24, so the IDs fill bytes 4 to 27. The reserved
      // bytes checked below are what remains of the 68: 0 to 3 and 28 to 67.
      const UINT32 got = ReadLe32(b + 4 + 4 * i);
      if (got != want[i]) sameOrder = FALSE;
      Line() << "  display ID slot " << Dec{i} << ": " << Hex{got};
    }
    Group.Expect(sameOrder, panelFirst ? "six IDs in panel-first order" : "six IDs in panel-later order");
    Group.Expect(AllZero(b, 0, 4) && AllZero(b, 28, 68), "instance 0 reserved bytes are zero");
    // The stub's counter is read afresh through the pointer. Any increase passes, so the number of
    // reads a query makes is not fixed here.
    Group.Expect(Context.Stub->GraphicsConfigReads > readsBefore ? TRUE : FALSE,
                 "Query read the controller's configuration header through PCI I/O");
    // The 68 bytes show up as a whole page, so exactly one more is expected. No other query may
    // come before this count.
    Group.ExpectEqual("instance 0 block is ACPI reclaim memory", PagesOfMemoryType(bs, EfiACPIReclaimMemory),
                      reclaimBefore + 1);
  }

  // Instance 1: the one-byte display setting.
  const QueryResult setting = Query(protocol, controller, 1);
  if (Group.ExpectEqual("Query instance 1 on 1002:1636", setting.Status, EFI_SUCCESS)) {
    Group.ExpectEqual("instance 1 block is 84 bytes", setting.Size, 84);
    Group.Expect(IsParameterType(setting.TypeGuid), "instance 1 carries ParameterTypeGuid 18B95167-...");
    const UINT8 *b = static_cast<const UINT8 *>(setting.Block);
    // The setting is the single byte at offset 8; bytes 0 to 7 and 9 to 83 must be zero.
    Group.ExpectEqual("instance 1 setting byte", b[8], 128);
    Group.Expect(AllZero(b, 0, 8) && AllZero(b, 9, 84), "instance 1 bytes other than the setting are zero");
  }

  // Instance 2 does not exist; the block pointer must not be written.
  const QueryResult none = Query(protocol, controller, 2);
  Group.ExpectEqual("Query instance 2 is EFI_NOT_FOUND", none.Status, EFI_NOT_FOUND);
  // The GUID and size must have been written, as they started out as other values, while the block
  // marker must survive.
  Group.Expect((none.TypeGuid == nullptr && none.Size == 0 && none.Block == kUntouchedBlock) ? TRUE : FALSE,
               "instance 2 leaves a NULL GUID, size 0 and the block pointer as it was");

  // Response gives a block back: with no action it is freed, with another action kept.
  if (!EFI_ERROR(order.Status)) {
    UINTN instance = 0;
    // Counted anew, because the instance 1 block may be held by now as well. With both held the
    // count is reclaimBefore + 2, and freeing this one must leave reclaimBefore + 1.
    const UINT64 reclaimHeld = PagesOfMemoryType(bs, EfiACPIReclaimMemory);
    const EFI_STATUS status = protocol->Response(protocol, controller, nullptr, &instance, order.TypeGuid,
                                                 order.Block, order.Size, EfiPlatformConfigurationActionNone);
    Group.ExpectEqual("Response with no action", status, EFI_SUCCESS);
    Group.ExpectEqual("Response freed the instance 0 block", PagesOfMemoryType(bs, EfiACPIReclaimMemory),
                      reclaimHeld - 1);
  }
  if (!EFI_ERROR(setting.Status)) {
    UINTN instance = 1;
    const UINT64 reclaimHeld = PagesOfMemoryType(bs, EfiACPIReclaimMemory);
    // The refused action has to come first: the block is still allocated after it and can be
    // handed in again below. The other way round, this call would pass a block already freed.
    EFI_STATUS status = protocol->Response(protocol, controller, nullptr, &instance, setting.TypeGuid, setting.Block,
                                           setting.Size, EfiPlatformConfigurationActionStopController);
    Group.ExpectEqual("Response asking to stop the controller is EFI_NOT_FOUND", status, EFI_NOT_FOUND);
    Group.ExpectEqual("that block stays allocated", PagesOfMemoryType(bs, EfiACPIReclaimMemory), reclaimHeld);
    status = protocol->Response(protocol, controller, nullptr, &instance, setting.TypeGuid, setting.Block,
                                setting.Size, EfiPlatformConfigurationActionNone);
    Group.ExpectEqual("the instance 1 block comes back with no action", status, EFI_SUCCESS);
  }
  // Back to the baseline from before the first query. This also covers the release of the instance
  // 1 block, for which only the status was checked above.
  Group.ExpectEqual("no ACPI reclaim memory left behind", PagesOfMemoryType(bs, EfiACPIReclaimMemory),
                    reclaimBefore);

  // A handle without PCI I/O: the client's own image handle.
  const QueryResult foreign = Query(protocol, Context.ClientImage, 0);
  // The status alone would not show what happened to the out-values, so the next check looks at
  // them as for instance 2.
  Group.ExpectEqual("Query on a handle without PCI I/O is EFI_NOT_FOUND", foreign.Status, EFI_NOT_FOUND);
  Group.Expect((foreign.TypeGuid == nullptr && foreign.Size == 0 && foreign.Block == kUntouchedBlock) ? TRUE : FALSE,
               "it leaves a NULL GUID, size 0 and no block");
}
