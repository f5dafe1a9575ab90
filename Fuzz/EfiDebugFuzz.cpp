// The EFIDebug variable: any size and content (or absent, or variable services not up
// yet). The debug mask afterwards is the default or the value's first four bytes, and
// the protocol on the image handle answers it.
#include <algorithm>

#include "FuzzHarness.h"
#include "Library/DiagnosticsLib.h"
#include "Library/UefiGlobals.h"
#include "Protocol/DebugMask.h"
#include "Tests/DriverGlobals.h"

namespace {

constexpr uint32_t kDefaultMask = 0x8000004F;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz::BootedPlatform platform(sim::DefaultScenario());
  sim::Simulation &sim = platform.Next();
  sim::Platform &p = sim.platform();
  fuzz::InputReader in(data, size);
  const uint8_t steer = in.U8();
  const std::vector<uint8_t> value = in.Rest();
  p.variables.Delete(u"EFIDebug", gEfiDebugVariableGuid);
  if ((steer & 1) == 0) p.variables.Set({u"EFIDebug", gEfiDebugVariableGuid, 0x7, value});
  p.variables.available = (steer & 2) == 0;

  const sim::DriverImage &image = sim.image();
  DRIVER_VAR(image, mDebugMaskLoaded) = FALSE;
  fuzz::RunDriver(sim, "debug mask from EFIDebug", [&] {
    DRIVER_FN(image, FinalizeDebugMask)(p.imageHandle, &p.systemTable);
    DRIVER_FN(image, InitializeDebugMask)(p.imageHandle, &p.systemTable);
  });
  p.variables.available = true;

  uint32_t given = 0;
  if (!value.empty()) std::memcpy(&given, value.data(), std::min<size_t>(value.size(), 4));
  const uint32_t mask = DRIVER_VAR(image, mDebugMask);
  if (mask != kDefaultMask && mask != given) fuzz::Fail("debug mask " + sim::Hex(mask) + " from nowhere");
  void *iface = nullptr;
  if (EFI_ERROR(p.protocols.HandleProtocol(p.imageHandle, gDebugMaskProtocolGuid, &iface))) {
    fuzz::Fail("no debug mask protocol on the image handle");
  }
  UINTN answered = 0;
  fuzz::RunDriver(sim, "GetDebugMask", [&] {
    auto *protocol = static_cast<DEBUG_MASK_PROTOCOL *>(iface);
    (void)protocol->GetDebugMask(protocol, &answered);
  });
  if (answered != mask) fuzz::Fail("the protocol answers another mask");
  return 0;
}
