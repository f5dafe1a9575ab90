/*
 * Searches the system configuration table by GUID and walks the HOB list that one of its entries
 * points to. LocateHobList keeps the list's address in mHobList, and FindGuidHobFrom steps from
 * there by each HOB's own length until the end marker. The search tests its starting HOB too, so a
 * caller after the next match resumes from GetNextHob of the last one.
 */
#include "Library/Memory.h"
#include "Library/EnvironmentLib.h"
#include "Library/UefiGlobals.h"

extern "C" {

VOID *mHobList = nullptr;

EFI_STATUS LookupConfigurationTable(const EFI_GUID *Guid, VOID **Table) {
  *Table = nullptr;
  for (UINTN i = 0; i < mSystemTable->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE &entry = mSystemTable->ConfigurationTable[i];
    if (CompareGuid(&entry.VendorGuid, Guid)) {
      *Table = entry.VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

VOID *LocateHobList(VOID) {
  // A failed lookup leaves mHobList null, so the next call searches again.
  if (mHobList == nullptr) (VOID) LookupConfigurationTable(&gEfiHobListGuid, &mHobList);
  return mHobList;
}

// HOB fields are read bytewise: a HOB's length need not keep the next one aligned.
const VOID *GetNextHob(const VOID *Hob) {
  const auto *bytes = static_cast<const UINT8 *>(Hob);
  return bytes + ReadLe16(bytes + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
}

VOID *FindGuidHobFrom(const VOID *HobStart, const EFI_GUID *Guid) {
  for (const VOID *hob = HobStart;; hob = GetNextHob(hob)) {
    const auto *bytes = static_cast<const UINT8 *>(hob);
    const UINT16 type = ReadLe16(bytes + offsetof(EFI_HOB_GENERIC_HEADER, HobType));
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && CompareGuid(reinterpret_cast<const EFI_GUID *>(
                                                               bytes + offsetof(EFI_HOB_GUID_TYPE, Name)),
                                                           Guid)) {
      return const_cast<VOID *>(hob);
    }
  }
}

VOID *FindFirstGuidHob(const EFI_GUID *Guid) { return FindGuidHobFrom(LocateHobList(), Guid); }

}  // extern "C"

ByteView GuidHobData(const VOID *Hob) {
  const auto *bytes = static_cast<const UINT8 *>(Hob);
  const UINT16 length = ReadLe16(bytes + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
  // HobLength counts the header and the GUID, 24 bytes together: a HOB of length 40 yields 16
  // bytes of data.
  return ByteView(Hob, length).Sub(sizeof(EFI_HOB_GUID_TYPE), length - sizeof(EFI_HOB_GUID_TYPE));
}
