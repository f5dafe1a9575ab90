// An address as the area's texts print it: inside the driver image, as the reports give
// the image's addresses, since the host loads the image anywhere; elsewhere as it is.
#pragma once

#include <string>

#include "Host/Platform/Platform.h"
#include "Host/Report/Report.h"
#include "Host/Report/Status.h"

namespace sim {

inline std::string PlaceText(const Platform &p, uint64_t address) {
  return p.InDriverImage(address) ? Hex(kReportedImageBase + (address - p.driverBase)) : Hex(address);
}

}  // namespace sim
