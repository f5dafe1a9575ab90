// The SFDP space of a generic SPI part, read by the driver through the simulated FCH
// SPI controller: any bytes; reads past them answer 0xFF as an absent address would.
// Whatever the bytes, the driver must use the controller, the semaphore and the part as
// the hardware expects: anything the models flag fails the input.
#include "FuzzHarness.h"
#include "Host/SpiFlash/SfdpProbe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const sim::SfdpProbe probe = sim::ProbeSfdp(std::vector<uint8_t>(data, data + size));
  if (probe.abort) {
    fuzz::Fail(std::string(sim::OutcomeName(probe.abort->outcome)) + ": " + probe.abort->detail);
  }
  if (!probe.misuse.empty()) fuzz::Fail("flagged by the flash models: " + probe.misuse.front());
  return 0;
}
