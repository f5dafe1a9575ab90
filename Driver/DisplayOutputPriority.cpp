// The six display output IDs of instance 0, highest priority first, drawn from the
// platform's connector table, the user's UserVgaSelection choice, a default list and
// the display status byte. Nothing survives from one call to the next.
#include "DisplayConfig.h"
#include "Library/Memory.h"
#include "Library/CpuLib.h"
#include "Library/EnvironmentLib.h"
#include "Library/UefiGlobals.h"
#include "Protocol/PlatformInfo.h"

namespace {

constexpr UINT32 kPanelLaterOrder[DISPLAY_OUTPUT_COUNT] = {0x80010300, 0x80010301, 0x80010302,
                                                           0x80010303, 0x80010400, 0x80010100};

constexpr UINT8 kDisplayTypeCount = 5;
constexpr UINT8 kConnectorTypeNotCounted = 14;

// Connector types and the ACPI display type they produce; 0 for none.
constexpr UINT8 ConnectorDisplayType(UINT8 ConnectorType) {
  switch (ConnectorType) {
    case 0:
    case 4:
      return 3;  // external digital
    case 1:
    case 10:
    case 11:
      return 4;  // internal panel
    case 5:
    case 7:
    case 9:
      return 1;  // CRT
    default:
      return 0;
  }
}

constexpr UINT32 DisplayTypeBase(UINT8 DisplayType) {
  return DisplayType == 4 ? DISPLAY_ID_INTERNAL_PANEL
                          : DisplayType == 3 ? DISPLAY_ID_EXTERNAL_DIGITAL : DISPLAY_ID_CRT;
}

constexpr UINT8 kAcpiDevicePathType = 2;
constexpr UINT8 kAcpiAdrSubType = 3;
constexpr UINT16 kAcpiAdrNodeLength = 8;
constexpr UINT16 kDevicePathNodeHeaderSize = 4;

}  // namespace

extern "C" {

const UINT32 mDefaultDisplayOutputList[DISPLAY_OUTPUT_COUNT] = {0x80010400, 0x80010300, 0x80010301,
                                                                0x80010302, 0x80010303, 0x80010100};

EFI_STATUS BuildConnectorDisplayList(UINT32 **List, UINTN *Count) {
  *List = nullptr;
  *Count = 0;
  UINTN typeIndex[kDisplayTypeCount] = {};

  PLATFORM_INFO_PROTOCOL *platformInfo = nullptr;
  EFI_STATUS status =
      mBootServices->LocateProtocol(&gPlatformInfoProtocolGuid, nullptr, reinterpret_cast<VOID **>(&platformInfo));
  if (EFI_ERROR(status)) return status;

  auto *infoBlock = static_cast<UINT8 *>(platformInfo->GetInfoBlock(platformInfo, DISPLAY_INFO_SIGNATURE));
  if (infoBlock == nullptr) return EFI_UNSUPPORTED;
  // Platform data: the table always ends with a flagged entry.
  const auto *table = reinterpret_cast<const PLATFORM_DISPLAY_CONNECTOR *>(infoBlock + DISPLAY_CONNECTOR_TABLE_OFFSET);

  UINTN total = 0;
  UINTN count = 0;
  for (;;) {
    const PLATFORM_DISPLAY_CONNECTOR &entry = table[total++];
    if (entry.ConnectorType != kConnectorTypeNotCounted) ++count;
    if (entry.Flags == DISPLAY_CONNECTOR_LAST_ENTRY) break;
  }
  if (count > DISPLAY_OUTPUT_COUNT) count = DISPLAY_OUTPUT_COUNT;

  status = mBootServices->AllocatePool(EfiBootServicesData, DISPLAY_OUTPUT_COUNT * sizeof(UINT32),
                                       reinterpret_cast<VOID **>(List));
  if (EFI_ERROR(status)) return status;
  ZeroMem(*List, DISPLAY_OUTPUT_COUNT * sizeof(UINT32));

  // Six slots at most: a longer table keeps its first six classified entries.
  UINTN slot = 0;
  for (UINTN i = 0; i < total && slot < DISPLAY_OUTPUT_COUNT; ++i) {
    const UINT8 displayType = ConnectorDisplayType(table[i].ConnectorType);
    if (displayType == 0) continue;
    (*List)[slot++] = DisplayTypeBase(displayType) | static_cast<UINT32>(typeIndex[displayType] & 0xF);
    ++typeIndex[displayType];
  }
  *Count = count;
  return EFI_SUCCESS;
}

EFI_STATUS GetUserDisplaySelection(UINT32 *DisplayId) {
  static const CHAR16 kName[] = u"UserVgaSelection";
  UINTN size = 0;
  VOID *buffer = ReadVariableWithSize(kName, &gUserVgaSelectionVariableGuid, &size);
  if (buffer == nullptr) return EFI_NOT_FOUND;
  ScopeGuard freeBuffer([buffer] { (VOID) mBootServices->FreePool(buffer); });

  // The value comes from outside: every node must lie inside the data and advance the
  // walk, and the path must end inside it. Anything else is no user choice.
  const ByteView path(buffer, size);
  BOOLEAN found = FALSE;
  UINT32 choice = 0;
  for (UINTN offset = 0;;) {
    if (!path.Has(offset, kDevicePathNodeHeaderSize)) return EFI_NOT_FOUND;
    const UINT8 *node = path.Data() + offset;
    if (IsDevicePathEnd(node)) break;
    const UINT16 length = DevicePathNodeLength(node);
    if (length < kDevicePathNodeHeaderSize || !path.Has(offset, length)) return EFI_NOT_FOUND;
    if (DevicePathNodeType(node) == kAcpiDevicePathType && DevicePathNodeSubType(node) == kAcpiAdrSubType &&
        length == kAcpiAdrNodeLength) {
      choice = path.U32(offset + kDevicePathNodeHeaderSize);  // the last _ADR node wins
      found = TRUE;
    }
    offset += length;
  }
  if (!found) return EFI_NOT_FOUND;
  *DisplayId = choice;
  return EFI_SUCCESS;
}

EFI_STATUS ReadDisplayStatusByte(BOOLEAN *InternalPanelFirst) {
  *InternalPanelFirst = TRUE;
  const UINT8 status = MmioRead8(DISPLAY_STATUS_BYTE_ADDRESS);
  // 0xFF: the platform has no status to give.
  if (status != 0xFF) *InternalPanelFirst = (status & 0x02) ? TRUE : FALSE;
  return EFI_SUCCESS;
}

VOID FillDisplayOutputPriority(UINT32 *DisplayId) {
  UINT32 userId = 0;
  const EFI_STATUS userStatus = GetUserDisplaySelection(&userId);
  UINT32 *list = nullptr;
  UINTN count = 0;
  const EFI_STATUS listStatus = BuildConnectorDisplayList(&list, &count);

  const UINT32 *source = mDefaultDisplayOutputList;
  UINTN searchLength = DISPLAY_OUTPUT_COUNT;
  if (!EFI_ERROR(listStatus)) {
    source = list;
    searchLength = count;
    if (userStatus == EFI_SUCCESS) {
      BOOLEAN inList = FALSE;
      for (UINTN i = 0; i < count; ++i) inList = (list[i] == userId) ? TRUE : inList;
      if (!inList) {
        source = mDefaultDisplayOutputList;
        searchLength = DISPLAY_OUTPUT_COUNT;
      }
    }
  }
  CopyMem(DisplayId, source, DISPLAY_OUTPUT_COUNT * sizeof(UINT32));

  if (userStatus == EFI_SUCCESS) {
    for (UINTN k = 0; k < searchLength; ++k) {
      if (DisplayId[k] == userId) {
        DisplayId[k] = DisplayId[0];
        DisplayId[0] = userId;
        break;
      }
    }
  }

  if (PcdDisplayPolicyOverride) {
    CopyMem(DisplayId, mDefaultDisplayOutputList, DISPLAY_OUTPUT_COUNT * sizeof(UINT32));
    BOOLEAN internalPanelFirst = TRUE;
    if (!EFI_ERROR(ReadDisplayStatusByte(&internalPanelFirst)) && !internalPanelFirst) {
      CopyMem(DisplayId, kPanelLaterOrder, DISPLAY_OUTPUT_COUNT * sizeof(UINT32));
    }
  }

  if (list != nullptr) (VOID) mBootServices->FreePool(list);
}

}  // extern "C"
