// Flash device map lookups, and the flash region service set up at start-up. The map
// is read anew on every lookup; after ExitBootServices (outside SMM) the region lookups
// report failure.
#pragma once

#include "Guid/FlashMap.h"
#include "Uefi/Tables.h"

extern "C" {

extern BOOLEAN mBootServicesExited;
extern EFI_EVENT mExitBootServicesEvent;

// The header's FlashBaseAddress without a checksum test; 0 without a map or with a bad
// signature; EFI_UNSUPPORTED's value once boot services have exited.
UINT64 FlashMapGetBaseAddress(VOID);
// Entries of any type with the ignore bit clear, counted without wrapping (a map may
// hold more than 255). EFI_NOT_FOUND without a usable map, EFI_SECURITY_VIOLATION for
// a bad header checksum.
EFI_STATUS FlashMapCountEntries(UINTN *Count);
// Instance (from 1) of RegionType, fields as stored. Outputs are written only on success.
EFI_STATUS FlashMapGetEntry(const EFI_GUID *RegionType, UINTN Instance, UINT8 *RegionId, UINT64 *Offset,
                            UINT64 *Size, UINT32 *Attributes);
// Address and size of instance 1 of RegionType; EFI_NOT_FOUND on any failure.
EFI_STATUS FlashMapGetRegion(const EFI_GUID *RegionType, UINT64 *BaseAddress, UINT64 *Size);
UINT64 FlashMapGetRegionBase(const EFI_GUID *RegionType);
// The first identifier-region entry whose RegionId equals the 16 bytes given.
EFI_STATUS FlashMapGetRegionById(const UINT8 *RegionId, UINT64 *BaseAddress, UINT64 *Size);

VOID FlashMapInitialize(VOID);
VOID EFIAPI OnExitBootServices(EFI_EVENT Event, VOID *Context);
VOID FlashMapFinalize(VOID);

inline constexpr EFI_GUID gSmmVariableProtocolGuid = MakeGuid("ED32D533-99E6-4209-9CC0-2D72CDD998A7");

extern UINT64 mNullIdRegionBase;
extern UINT64 mVolumeDataAddress;
extern EFI_RUNTIME_SERVICES *mFlashRegionRuntimeServices;
extern EFI_EVENT mFlashRegionExitBootServicesEvent;
extern VOID *mFlashRegionSmst;
extern VOID *mSmmVariable;
extern VOID *mSmmVariableRegistration;

EFI_STATUS FlashRegionServiceInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI FlashRegionSmmVariableNotify(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
VOID EFIAPI FlashRegionExitBootServicesNotify(EFI_EVENT Event, VOID *Context);
// Finaliser steps, in the order the finaliser sequence runs them.
VOID FlashRegionCloseExitBootServicesEvent(VOID);
VOID FlashRegionUnregisterAddresses(VOID);
VOID FlashRegionCancelSmmNotify(VOID);

}  // extern "C"
