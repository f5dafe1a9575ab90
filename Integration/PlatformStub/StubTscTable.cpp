// The TSC frequency configuration table. With it present the driver takes the
// frequency from it and never reads the P-state MSRs, which QEMU answers with 0: a
// divisor of 0 would make the driver's own computation fault.
#include "Guid/TscFrequency.h"
#include "PlatformStub.h"

namespace {

UINT64 mTscFrequency = STUB_TSC_FREQUENCY;

}  // namespace

EFI_STATUS InstallStubTscTable(PLATFORM_STUB_INFO_PROTOCOL *Info) {
  Info->TscFrequencyTable = &mTscFrequency;
  return mStubBootServices->InstallConfigurationTable(&gTscFrequencyTableGuid, &mTscFrequency);
}
