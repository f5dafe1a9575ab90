// Assertion halt with port-80 codes, debug output, and TSC timing.
#pragma once

#include "Protocol/DebugMask.h"
#include "Uefi/Tables.h"

extern "C" {

// TSC ticks per second; 0 until the start-up step has learnt it.
extern UINT64 mTscFrequency;

// Shows Code on the post-code display and stops the boot. Returns TRUE only when the
// environment's continue query lets the boot go on.
BOOLEAN AssertHalt(UINT32 Code);
// Non-zero lets the halt return: the answer of CPUID leaf 0xBACCD00B in SI.
UINT16 QueryHaltContinue(UINT32 Code);
// Busy-waits at least MicroSeconds on the TSC and returns MicroSeconds.
UINT64 TscMicroSecondDelay(UINT64 MicroSeconds);
// Start-up step: mTscFrequency from the published table, else from the current
// P-state, then published.
VOID InitializeTscFrequency(VOID);

// Hands the message to the debug print protocol; dropped when there is none.
VOID EFIAPI DebugPrint(UINTN ErrorLevel, const CHAR8 *Format, ...);

// The image's debug mask and the protocol that publishes it on the image handle.
extern UINT32 mDebugMask;
extern BOOLEAN mDebugMaskLoaded;
extern DEBUG_MASK_PROTOCOL mDebugMaskInterface;
EFI_STATUS EFIAPI GetDebugMask(DEBUG_MASK_PROTOCOL *This, UINTN *CurrentDebugMask);
EFI_STATUS EFIAPI SetDebugMask(DEBUG_MASK_PROTOCOL *This, UINTN NewDebugMask);
// Start-up step: default mask, protocol installed, then the one-time EFIDebug read.
VOID InitializeDebugMask(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Finaliser step: uninstalls the protocol; the status is of no use to anyone.
VOID FinalizeDebugMask(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

}  // extern "C"

#define DEBUG_S3_LIBRARY 0x4000000000000ULL
