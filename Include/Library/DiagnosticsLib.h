// Assertion halt with port-80 codes, debug output, and TSC timing.
#pragma once

#include "Uefi/UefiBaseType.h"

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

VOID EFIAPI DebugPrint(UINTN ErrorLevel, const CHAR8 *Format, ...);

}  // extern "C"

#define DEBUG_S3_LIBRARY 0x4000000000000ULL
