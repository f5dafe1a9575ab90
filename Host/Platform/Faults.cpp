#include "Host/Platform/Faults.h"

#include "Host/Firmware/Services.h"
#include "Host/Platform/DriverImage.h"
#include "Host/Platform/Platform.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Scenario/ScenarioReader.h"
#include "Host/Scenario/ServiceCall.h"

namespace sim {

bool IsKnownService(const std::string &name) {
  const Service *row = FindService(name);
  return row != nullptr && row->canFail;
}

bool IsDriverFunction(const Scenario &s, const std::string &name) {
  try {
    const DriverImage &image =
        DriverImage::Get(s.displayPolicyOverride ? DriverVariant::Override : DriverVariant::NoOverride);
    return image.Symbol(name.c_str()) != nullptr;
  } catch (const std::runtime_error &e) {
    throw ScenarioError(std::string("cannot check a fault's caller: ") + e.what());
  }
}

void LoadServiceCall(ScenarioSection &sec, const Scenario &s, const std::string &service, uint32_t &call,
                     std::string &caller) {
  if (!IsKnownService(service)) {
    sec.Fail("service", "unknown service \"" + service + "\" (names as the trace writes them: " +
                            "AllocatePool, Pcd.Get64, PciIo.Pci.Read, ...)");
  }
  sec.Int("call", call, 1, 0xFFFFFFFF);
  sec.String("caller", caller);
  if (!caller.empty() && !IsDriverFunction(s, caller)) {
    sec.Fail("caller", "the driver image has no function \"" + caller + "\"");
  }
}

std::vector<FaultSpec> UnfiredFaults(const Platform &p) {
  std::vector<FaultSpec> out;
  for (size_t i = 0; i < p.faults.size(); ++i) {
    if (i >= p.faultFired.size() || !p.faultFired[i]) out.push_back(p.faults[i]);
  }
  return out;
}

std::string FaultText(const FaultSpec &f) {
  return "call " + std::to_string(f.call) + " of " + f.service + (f.caller.empty() ? "" : " from " + f.caller);
}

}  // namespace sim
