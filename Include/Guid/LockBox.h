// Lock box request messages: the contract with the platform's SMM lock box service.
// Each message is an EFI_SMM_COMMUNICATE_HEADER followed by one request; all fields
// little-endian at fixed offsets.
#pragma once

#include "Protocol/SmmCommunication.h"

inline constexpr EFI_GUID gLockBoxCommunicationGuid = MakeGuid("2A3CFEBD-27E8-4D0A-8B79-D688C2A3E1C0");

#define LOCK_BOX_CMD_SAVE 1U
#define LOCK_BOX_CMD_RESTORE 3U
#define LOCK_BOX_CMD_SET_ATTRIBUTES 4U

// The service may copy the block back to the address it was saved from.
#define LOCK_BOX_RESTORE_IN_PLACE 0x1ULL

// Written into ReturnStatus before sending; a service that never answers leaves it.
#define LOCK_BOX_STATUS_UNANSWERED 0xFFFFFFFFFFFFFFFFULL

struct LOCK_BOX_REQUEST_HEADER {
  UINT32 Command;
  UINT32 DataLength;  // same as the communicate header's MessageLength
  UINT64 ReturnStatus;
};
static_assert(sizeof(LOCK_BOX_REQUEST_HEADER) == 16);

// Save and restore share one layout; a restore with Buffer and Length 0 asks for the
// block to go back where it came from.
struct LOCK_BOX_DATA_MESSAGE {
  EFI_SMM_COMMUNICATE_HEADER Header;
  LOCK_BOX_REQUEST_HEADER Request;
  EFI_GUID Guid;
  UINT64 Buffer;
  UINT64 Length;
};
static_assert(offsetof(LOCK_BOX_DATA_MESSAGE, Header.MessageLength) == 16);
static_assert(offsetof(LOCK_BOX_DATA_MESSAGE, Request.Command) == 24);
static_assert(offsetof(LOCK_BOX_DATA_MESSAGE, Request.DataLength) == 28);
static_assert(offsetof(LOCK_BOX_DATA_MESSAGE, Request.ReturnStatus) == 32);
static_assert(offsetof(LOCK_BOX_DATA_MESSAGE, Guid) == 40);
static_assert(offsetof(LOCK_BOX_DATA_MESSAGE, Buffer) == 56);
static_assert(offsetof(LOCK_BOX_DATA_MESSAGE, Length) == 64);
static_assert(sizeof(LOCK_BOX_DATA_MESSAGE) == 72);

struct LOCK_BOX_SET_ATTRIBUTES_MESSAGE {
  EFI_SMM_COMMUNICATE_HEADER Header;
  LOCK_BOX_REQUEST_HEADER Request;
  EFI_GUID Guid;
  UINT64 Attributes;
};
static_assert(offsetof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE, Guid) == 40);
static_assert(offsetof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE, Attributes) == 56);
static_assert(sizeof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE) == 64);

// MessageLength and DataLength: the request from offset 24 on.
inline constexpr UINT64 kLockBoxDataRequestLength = sizeof(LOCK_BOX_DATA_MESSAGE) - sizeof(EFI_SMM_COMMUNICATE_HEADER);
inline constexpr UINT64 kLockBoxAttributesRequestLength =
    sizeof(LOCK_BOX_SET_ATTRIBUTES_MESSAGE) - sizeof(EFI_SMM_COMMUNICATE_HEADER);
static_assert(kLockBoxDataRequestLength == 48 && kLockBoxAttributesRequestLength == 40);
