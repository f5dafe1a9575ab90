// EFI_SMM_COMMUNICATION_PROTOCOL and its message header, written from the PI specification.
#pragma once

#include "Uefi/Tables.h"

inline constexpr EFI_GUID gEfiSmmCommunicationProtocolGuid = MakeGuid("C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332");
inline constexpr EFI_GUID gSmmCommunicationRegionTableGuid = MakeGuid("4E28CA50-D582-44AC-A11F-E3D56526DB34");

struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_STATUS(EFIAPI *Communicate)(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer, UINTN *CommSize);
};

struct EFI_SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  // message data follows
};
static_assert(sizeof(EFI_SMM_COMMUNICATE_HEADER) == 24);

// The region table lists memory set aside for communication buffers.
struct SMM_COMMUNICATION_REGION_TABLE_HEADER {
  UINT32 Version;
  UINT32 NumberOfEntries;
  UINT32 DescriptorSize;
  UINT32 Reserved;
  // EFI_MEMORY_DESCRIPTOR entries follow, DescriptorSize bytes apart
};
static_assert(sizeof(SMM_COMMUNICATION_REGION_TABLE_HEADER) == 16);
