// Which calls the sweep fails, and with what: the service table's row says.
#include "Host/Firmware/Services.h"
#include "Host/Sweep/Sweep.h"

namespace sim {

std::optional<uint64_t> SweepFailureStatus(const std::string &service) {
  // A name no row has is a device's own operation: it reports an error.
  const Service *row = FindService(service);
  return row != nullptr ? row->sweepStatus : std::optional<uint64_t>(EFI_DEVICE_ERROR);
}

}  // namespace sim
