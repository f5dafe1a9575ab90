// The TSC frequency configuration table. With it present the driver takes the
// frequency from it and never reads the P-state MSRs, which QEMU answers with 0: a
// divisor of 0 would make the driver's own computation fault.
#include "PlatformStub.h"

namespace {

constexpr EFI_GUID kTscFrequencyTableGuid = MakeGuid("DBA6A7E3-BB57-4BE7-8AF8-D578DB7E5687");

UINT64 mTscFrequency = STUB_TSC_FREQUENCY;

}  // namespace

EFI_STATUS InstallStubTscTable(PLATFORM_STUB_INFO_PROTOCOL *Info) {
  Info->TscFrequencyTable = &mTscFrequency;
  return mStubBootServices->InstallConfigurationTable(&kTscFrequencyTableGuid, &mTscFrequency);
}
