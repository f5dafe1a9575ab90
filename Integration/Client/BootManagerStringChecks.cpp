// What U-Boot's HII database made of the boot-manager string package. U-Boot refuses
// string packages with SKIP2 blocks, which the package's zh-TW part uses, so the
// driver takes its refusal path: the shared-state record is installed with its initial
// values, no package list is registered and start-up goes on. The client registers a
// small list of its own first, so that the listing is shown to see registered lists.
#include "Check.h"
#include "CheckContext.h"
#include "Common/TestConsole.h"
#include "Library/Memory.h"
#include "Library/BdsStringsLib.h"
#include "Protocol/PlatformToDriverConfiguration.h"

namespace {

// Compares the HII database before and after the driver starts, and inspects the shared-state
// record the driver leaves behind. PrepareBootManagerStringChecks must run before the driver: it
// registers the client's list and keeps two listings in file-level variables.
// RunBootManagerStringChecks runs afterwards, takes the same listings again and expects no
// difference. Results of the first phase wait in those variables because no check group is
// available there.
constexpr EFI_GUID kClientPackageListGuid = MakeGuid("5C0E8A31-7B2D-4F69-A1E4-93D6B0F2C857");
// With more lists than this the handle buffer is too small, the listing reports an error and
// SameLists fails.
constexpr UINTN kMaxLists = 32;

// One en-US string package holding "Client", then the end package.
constexpr char kLanguage[] = "en-US";
constexpr CHAR16 kText[] = u"Client";
constexpr UINTN kStringHeaderSize = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) + sizeof kLanguage;
// One block-type byte, the text with its terminator (7 * 2 = 14 bytes) and one end byte: 16 bytes
// after the header.
constexpr UINTN kStringPackageSize = kStringHeaderSize + 1 + sizeof kText + 1;
constexpr UINTN kEndPackageSize = sizeof(EFI_HII_PACKAGE_HEADER);
constexpr UINTN kListSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + kStringPackageSize + kEndPackageSize;

// A snapshot of one ListPackageLists call; Count stays 0 when the call fails.
struct Listing {
  EFI_STATUS Status;
  UINTN Count;
  EFI_HII_HANDLE Handles[kMaxLists];
};

// Null until the preparation finds the database. List and RegisterClientList use it unchecked, so
// callers must test it first.
EFI_HII_DATABASE_PROTOCOL *mDatabase = nullptr;
EFI_STATUS mClientListStatus = EFI_NOT_STARTED;
EFI_HII_HANDLE mClientList = nullptr;
Listing mAllBefore = {};
Listing mStringsBefore = {};

// EFI_NOT_FOUND means no list holds such a package.
Listing List(UINT8 PackageType) {
  Listing l = {};
  // Holds the capacity on input (32 * 8 = 256 bytes) and the size used on output; 16 bytes
  // returned means two handles.
  UINTN bytes = sizeof l.Handles;
  l.Status = mDatabase->ListPackageLists(mDatabase, PackageType, nullptr, &bytes, l.Handles);
  // Finding nothing is a valid result with Count 0, so an empty listing before can equal an empty
  // one after.
  if (l.Status == EFI_NOT_FOUND)
    l.Status = EFI_SUCCESS;
  else if (!EFI_ERROR(l.Status))
    l.Count = bytes / sizeof(EFI_HII_HANDLE);
  return l;
}

// Handles are compared position by position, so a changed order counts as a difference, and a
// failed listing equals nothing.
BOOLEAN SameLists(const Listing &A, const Listing &B) {
  if (EFI_ERROR(A.Status) || EFI_ERROR(B.Status) || A.Count != B.Count) return FALSE;
  for (UINTN i = 0; i < A.Count; ++i) {
    if (A.Handles[i] != B.Handles[i]) return FALSE;
  }
  return TRUE;
}

BOOLEAN Holds(const Listing &L, EFI_HII_HANDLE Handle) {
  for (UINTN i = 0; i < L.Count; ++i) {
    if (L.Handles[i] == Handle) return TRUE;
  }
  return FALSE;
}

// Builds the list in a local buffer as list header, string package and end package, back to back,
// then registers it with ClientImage as the driver handle. The handle of the new list goes to
// mClientList.
EFI_STATUS RegisterClientList(EFI_HANDLE ClientImage) {
  // The alignment allows the header structures to be laid over the bytes; zero filling covers the
  // fields not set below.
  alignas(8) UINT8 list[kListSize] = {};
  auto *listHeader = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list);
  listHeader->PackageListGuid = kClientPackageListGuid;
  listHeader->PackageLength = kListSize;
  UINT8 *package = list + sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  auto *strings = reinterpret_cast<EFI_HII_STRING_PACKAGE_HDR *>(package);
  // Length takes the low 24 bits and the type the top byte: length 68 with type 4 gives
  // 0x04000044.
  strings->Header.LengthAndType =
      static_cast<UINT32>(kStringPackageSize) | (static_cast<UINT32>(EFI_HII_PACKAGE_STRINGS) << 24);
  strings->HdrSize = kStringHeaderSize;
  strings->StringInfoOffset = kStringHeaderSize;
  // String identifiers start at 1, so the language's name is the package's single string,
  // "Client".
  strings->LanguageName = 1;
  CopyMem(package + offsetof(EFI_HII_STRING_PACKAGE_HDR, Language), kLanguage, sizeof kLanguage);
  UINT8 *block = package + kStringHeaderSize;
  block[0] = EFI_HII_SIBT_STRING_UCS2;
  CopyMem(block + 1, kText, sizeof kText);
  block[1 + sizeof kText] = EFI_HII_SIBT_END;
  // The end package is a bare header, so its length field is its own size.
  WriteLe32(package + kStringPackageSize,
            static_cast<UINT32>(kEndPackageSize) | (static_cast<UINT32>(EFI_HII_PACKAGE_END) << 24));
  return mDatabase->NewPackageList(mDatabase, listHeader, ClientImage, &mClientList);
}

VOID CheckSharedState(const CheckContext &Context, CheckGroup &Group) {
  EFI_BOOT_SERVICES *bs = Context.BootServices;
  EFI_HANDLE *handles = nullptr;
  UINTN count = 0;
  EFI_STATUS status = bs->LocateHandleBuffer(ByProtocol, &gBdsSharedStateProtocolGuid, nullptr, &count, &handles);
  // Dropping to 0 on failure makes the count check below fail and keeps handles from being read.
  if (EFI_ERROR(status)) count = 0;
  // The handle is copied out before the buffer that LocateHandleBuffer allocated is freed.
  const EFI_HANDLE handle = count == 1 ? handles[0] : nullptr;
  if (!EFI_ERROR(status)) bs->FreePool(handles);
  if (!Group.ExpectEqual("one handle carries the boot manager's shared-state record", count, 1)) return;
  Group.Expect(handle != Context.DriverImage ? TRUE : FALSE, "on a handle of its own");

  BDS_SHARED_STATE *state = nullptr;
  status = bs->HandleProtocol(handle, &gBdsSharedStateProtocolGuid, reinterpret_cast<VOID **>(&state));
  if (!Group.ExpectEqual("HandleProtocol(shared-state record)", status, EFI_SUCCESS)) return;
  const UINT8 *f = state->Flags;
  Group.Expect((f[0] == 0 && f[1] == 0 && f[2] == 1 && f[3] == 1 && f[4] == 0) ? TRUE : FALSE,
               "its flags are 0, 0, 1, 1, 0");
  Group.Expect((state->Values[0] == 0 && state->Values[1] == 0) ? TRUE : FALSE, "its two values are 0");
  // The two link fields act as a list head whose address is that of ListForwardLink, so both must
  // point there.
  Group.Expect((state->ListForwardLink == &state->ListForwardLink && state->ListBackLink == &state->ListForwardLink)
                   ? TRUE
                   : FALSE,
               "its list is empty");
  // Starts at a value that is no real memory type, so a lookup that leaves it untouched fails the
  // comparison.
  EFI_MEMORY_TYPE type = EfiMaxMemoryType;
  MemoryTypeAt(bs, reinterpret_cast<UINT64>(state), &type);
  Group.ExpectEqual("it is boot-services data", type, EfiBootServicesData);
}

}  // namespace

VOID PrepareBootManagerStringChecks(const CheckContext &Context) {
  VOID *database = nullptr;
  if (EFI_ERROR(Context.BootServices->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, &database))) return;
  mDatabase = static_cast<EFI_HII_DATABASE_PROTOCOL *>(database);
  // Registering before the two snapshots puts the client's list in both, so it does not show up as
  // a change later.
  mClientListStatus = RegisterClientList(Context.ClientImage);
  mAllBefore = List(EFI_HII_PACKAGE_TYPE_ALL);
  mStringsBefore = List(EFI_HII_PACKAGE_STRINGS);
}

VOID RunBootManagerStringChecks(const CheckContext &Context, CheckGroup &Group) {
  VOID *strings = nullptr;
  Group.Expect((mDatabase != nullptr &&
                !EFI_ERROR(Context.BootServices->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, &strings)))
                   ? TRUE
                   : FALSE,
               "U-Boot offers the HII database and string protocols");
  // Needs no HII database, so it runs before the early return.
  CheckSharedState(Context, Group);
  if (mDatabase == nullptr) return;

  Group.ExpectEqual("the client's own string package list registers", mClientListStatus, EFI_SUCCESS);
  // Without this, a listing that came back empty both times would pass the comparisons below and
  // prove nothing.
  Group.Expect((Holds(mAllBefore, mClientList) && Holds(mStringsBefore, mClientList)) ? TRUE : FALSE,
               "ListPackageLists shows it, among all lists and among string lists");
  const Listing allAfter = List(EFI_HII_PACKAGE_TYPE_ALL);
  const Listing stringsAfter = List(EFI_HII_PACKAGE_STRINGS);
  Line() << "package lists before the driver " << Dec{mAllBefore.Count} << ", after " << Dec{allAfter.Count};
  // Handles are compared as well as counts, so one list replaced by another would be noticed too.
  Group.Expect(SameLists(mAllBefore, allAfter),
               "no package list registered for 3B4D9B23-95AC-44F6-9FCD-0E9594586C72: the lists are as before");
  Group.Expect(SameLists(mStringsBefore, stringsAfter), "no string package added");

  VOID *configuration = nullptr;
  Group.ExpectEqual(
      "start-up went on: the configuration protocol is installed",
      Context.BootServices->LocateProtocol(&gEfiPlatformToDriverConfigurationProtocolGuid, nullptr, &configuration),
      EFI_SUCCESS);
  Line() << "note: U-Boot refuses the package's SKIP2 blocks; strings 13-15 are checked in the simulator";
}
