// The S3 boot script table's shared state record, its PCDs and its lock boxes.
#pragma once

#include "Guid/PcdTokenSpaces.h"
#include "Uefi/Types.h"

// Tokens in gBootScriptPcdTokenSpaceGuid.
#define PCD_BOOT_SCRIPT_STATE_ADDRESS 0x30000U      // PcdBootScriptStateAddress
#define PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS 0x30001U  // PcdBootScriptSmmStateAddress

inline constexpr EFI_GUID gBootScriptDataLockBoxGuid = MakeGuid("AEA6B965-DCF5-4311-B4B8-0F12464494D2");
inline constexpr EFI_GUID gBootScriptTableBaseLockBoxGuid = MakeGuid("1810AB4A-2314-4DF6-81EB-67C6EC058591");
inline constexpr EFI_GUID gBootScriptBootTimeLockBoxGuid = MakeGuid("B5AF1D7A-B8CF-4EB3-8925-A820E16B687D");
inline constexpr EFI_GUID gBootScriptSmmStateLockBoxGuid = MakeGuid("627EE2DA-3BF9-439B-929F-2E0E6E9DBA62");
// In the SMM protocol database, which only SMM code can write: the SMM copy of the
// record is the interface, installed by the module that allocated it.
inline constexpr EFI_GUID gBootScriptSmmStateRecordGuid = MakeGuid("6AA0E68F-FB6B-4262-9056-CF915F4F4D7F");

// Shared by address between modules and saved byte for byte, so the layout is fixed.
struct BOOT_SCRIPT_TABLE_STATE {
  UINT64 TableBase;       // 0 while no table exists
  UINT32 TableLength;     // script bytes written, without the terminator
  UINT16 TablePages;      // the table's allocation in 4 KiB pages
  UINT8 IsSmmCopy;
  UINT8 RuntimePhase;     // the boot-time part has been saved at the end of boot
  UINT32 BootTimeLength;  // terminator included
  UINT8 Locked;           // closed and saved at DXE SMM ready-to-lock
  UINT8 RestoredCopy;     // 1 only in the image saved in the SMM-state lock box
  UINT8 Reserved[2];
};
static_assert(offsetof(BOOT_SCRIPT_TABLE_STATE, TableLength) == 8);
static_assert(offsetof(BOOT_SCRIPT_TABLE_STATE, TablePages) == 12);
static_assert(offsetof(BOOT_SCRIPT_TABLE_STATE, IsSmmCopy) == 14);
static_assert(offsetof(BOOT_SCRIPT_TABLE_STATE, RuntimePhase) == 15);
static_assert(offsetof(BOOT_SCRIPT_TABLE_STATE, BootTimeLength) == 16);
static_assert(offsetof(BOOT_SCRIPT_TABLE_STATE, Locked) == 20);
static_assert(offsetof(BOOT_SCRIPT_TABLE_STATE, RestoredCopy) == 21);
static_assert(sizeof(BOOT_SCRIPT_TABLE_STATE) == 24);

// The terminator record: opcode 0x00FF as a UINT16, then its own length 3.
#define BOOT_SCRIPT_TERMINATE_OPCODE 0x00FFU
#define BOOT_SCRIPT_TERMINATE_LENGTH 3U
// The table header's total-length field (UINT32, unaligned).
#define BOOT_SCRIPT_HEADER_TOTAL_LENGTH_OFFSET 5U
