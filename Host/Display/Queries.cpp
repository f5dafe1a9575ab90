// The graphics driver's calls: Query and Response on each controller, as a graphics
// driver binding to it makes them.
#include <algorithm>
#include <optional>

#include "Host/Display/GraphicsDriver.h"
#include "Host/Platform/Areas.h"
#include "Host/Platform/DriverCall.h"

namespace sim {

EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL *ConfigurationProtocol(Simulation &sim) {
  void *iface = nullptr;
  (void)sim.platform().protocols.Locate(gEfiPlatformToDriverConfigurationProtocolGuid, nullptr, &iface);
  return static_cast<EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL *>(iface);
}

QueryRecord Query(Simulation &sim, EFI_HANDLE controller, uint64_t instance, const std::string &name) {
  QueryRecord q;
  q.controller = name;
  q.controllerHandle = controller;
  q.instance = instance;
  EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL *protocol = ConfigurationProtocol(sim);
  if (protocol == nullptr) return q;
  q.called = true;
  // Stale values in the out-parameters show whether the driver set them.
  EFI_GUID *typeGuid = reinterpret_cast<EFI_GUID *>(kNotWrittenByDriver);
  void *block = reinterpret_cast<void *>(kNotWrittenByDriver);
  UINTN size = 0xDEADDEAD;
  UINTN inst = instance;
  const RunResult r = sim.Run("query " + name + " instance " + std::to_string(instance), [&] {
    q.status = CallDriverFromDxe("EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL.Query", protocol->Query, protocol,
                                 controller, nullptr, &inst, &typeGuid, &block, &size);
  });
  // A Query that did not return set nothing the graphics driver may read.
  if (r.outcome != Outcome::Completed) return q;
  q.returned = true;
  q.typeGuid = typeGuid;
  q.block = block;
  q.blockSize = size;
  if (q.status == EFI_SUCCESS && block != nullptr) {
    if (const Allocation *a = sim.platform().memory.Find(reinterpret_cast<uint64_t>(block))) {
      q.blockMemoryType = a->memoryType;
      const uint64_t n = std::min<uint64_t>(size, a->address + a->size - reinterpret_cast<uint64_t>(block));
      q.blockBytes.assign(static_cast<uint8_t *>(block), static_cast<uint8_t *>(block) + n);
    }
    sim.heldBlocks.push_back(block);
  }
  CheckReceivedBlock(sim.platform(), q);
  return q;
}

std::optional<uint64_t> Respond(Simulation &sim, QueryRecord &q, EFI_PLATFORM_CONFIGURATION_ACTION action) {
  EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL *protocol = ConfigurationProtocol(sim);
  EFI_HANDLE controller = q.controllerHandle;
  UINTN inst = q.instance;
  uint64_t status = EFI_NOT_FOUND;
  const size_t freesBefore = sim.platform().memory.FreeOrder().size();
  const RunResult r = sim.Run("response " + q.controller + " instance " + std::to_string(q.instance), [&] {
    status = CallDriverFromDxe("EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL.Response", protocol->Response, protocol,
                               controller, nullptr, &inst, const_cast<EFI_GUID *>(q.typeGuid), q.block, q.blockSize,
                               action);
  });
  // A Response that did not return answered nothing: the block stays the graphics driver's.
  if (r.outcome != Outcome::Completed) return std::nullopt;
  q.responseStatus = status;
  // A block is freed by the Response that succeeds with no action; a null one is nothing to free.
  CheckResponseFreed(sim.platform(), q, freesBefore,
                     status == EFI_SUCCESS && action == EfiPlatformConfigurationActionNone && q.block != nullptr);
  if (status == EFI_SUCCESS) std::erase(sim.heldBlocks, q.block);
  return status;
}

// After the entry, every display controller, each instance the scenario asks for, and
// each block handed back as soon as it has been read. Only a protocol the driver
// installed is queried: without one there is no answer to report.
void QueryEveryController(Simulation &sim) {
  if (!sim.entryStatus || EFI_ERROR(*sim.entryStatus) || ConfigurationProtocol(sim) == nullptr) return;
  DisplayState &display = sim.platform().Part<DisplayState>();
  for (const Controller &c : display.controllers) {
    if ((c.classCode >> 16) != 0x03) continue;
    for (uint64_t instance : sim.scenario().queryInstances) {
      QueryRecord q = Query(sim, c.handle, instance, c.name);
      if (!q.returned) return;
      if (q.status == EFI_SUCCESS) (void)Respond(sim, q);
      display.queries.push_back(std::move(q));
      if (sim.abort) return;
    }
  }
}

}  // namespace sim
