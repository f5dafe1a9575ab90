// What every boot has: the driver's image handle, the PCD protocol, variables, HOBs,
// the TPL at entry and the post-code ports.
#include "Host/Firmware/PcdProtocol.h"
#include "Host/Platform.h"
#include "Host/PlatformBuilder.h"
#include "Host/Scenario.h"

namespace sim {
namespace {

// Ports 0x80 and 0xE0: writes are recorded with the virtual time; a read gives back
// the last byte written, as the post-code latch does.
class PostCodePorts : public PortDevice {
 public:
  explicit PostCodePorts(Platform &p) : p_(p) {}
  uint64_t Read(uint16_t, unsigned width) override { return last_ & (~0ULL >> (64 - 8 * width)); }
  void Write(uint16_t port, unsigned width, uint64_t value) override {
    last_ = value;
    p_.postCodes.push_back({port, width, value, p_.bus.tsc});
  }

 private:
  Platform &p_;
  uint64_t last_ = 0;
};

}  // namespace

void BuildFirmwareCore(Platform &p, const Scenario &s) {
  p.events.SetCurrent(s.entryTpl);
  p.bus.pollBudget = s.pollBudget;

  p.loadedImage.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  p.loadedImage.SystemTable = &p.systemTable;
  p.loadedImage.ImageCodeType = s.runtimeImage ? EfiRuntimeServicesCode : EfiBootServicesCode;
  p.loadedImage.ImageDataType = s.runtimeImage ? EfiRuntimeServicesData : EfiBootServicesData;
  p.imageHandle = p.InstallComponentProtocol(gEfiLoadedImageProtocolGuid, &p.loadedImage, "image");

  p.InstallComponentProtocol(gEfiPcdProtocolGuid, const_cast<EFI_PCD_PROTOCOL *>(&kPcdProtocol), "pcd");
  for (const PcdEntry &e : s.pcds) p.pcd.Define(e);

  p.variables.available = s.variableServicesAvailable;
  for (const Variable &v : s.variables) p.variables.Set(v);
  for (const GuidHobSpec &h : s.hobs) p.hobs.AddGuidHob(h.name, h.data, h.pad);

  auto &ports = p.Make<PostCodePorts>(p);
  p.bus.MapPorts(0x80, 1, &ports, "post code");
  p.bus.MapPorts(0xE0, 1, &ports, "post code marker");
}

}  // namespace sim
