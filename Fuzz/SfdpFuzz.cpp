// The SFDP space of a generic SPI part, read by the driver through the simulated FCH
// SPI controller: any bytes; reads past them answer 0xFF as an absent address would.
#include "FuzzHarness.h"
#include "Host/SpiFlash/SfdpProbe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const sim::SfdpProbe probe = sim::ProbeSfdp(std::vector<uint8_t>(data, data + size));
  if (probe.abort) {
    fuzz::Fail(std::string(sim::OutcomeName(probe.abort->outcome)) + ": " + probe.abort->detail);
  }
  return 0;
}
