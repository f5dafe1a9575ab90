// Loads both driver images before libFuzzer starts, so their coverage counters are
// known from the first input on.
#include "FuzzHarness.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  (void)sim::DriverImage::Get(sim::DriverVariant::Override);
  (void)sim::DriverImage::Get(sim::DriverVariant::NoOverride);
  return 0;
}
