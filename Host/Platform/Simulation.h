// One boot of the driver on one simulated platform, phase by phase: the image entry,
// the graphics driver's Query/Response calls, boot events. Tests drive the phases one
// by one; dxe-sim runs them all (RunBoot).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Host/Platform/DriverCall.h"
#include "Host/Platform/DriverImage.h"
#include "Host/Platform/Guard.h"
#include "Host/Platform/Platform.h"
#include "Host/Scenario/Scenario.h"
#include "Protocol/PlatformToDriverConfiguration.h"

namespace sim {

// What the graphics driver leaves in Query's out-values before the call, so that the
// report can tell a value the driver never wrote from one it set to NULL.
inline constexpr uint64_t kNotWrittenByDriver = 0xDEADDEADDEADDEADULL;

struct QueryRecord {
  std::string controller;
  EFI_HANDLE controllerHandle = nullptr;
  uint64_t instance = 0;
  bool called = false;  // false: no configuration protocol was installed to call
  uint64_t status = 0;
  const EFI_GUID *typeGuid = nullptr;
  void *block = nullptr;
  uint64_t blockSize = 0;
  std::vector<uint8_t> blockBytes;  // copied when the Query succeeded
  uint32_t blockMemoryType = 0;
  std::optional<uint64_t> responseStatus;
};

// An allocation still live that nothing the driver or the firmware holds points to.
struct Leak {
  uint64_t address, size;
  uint32_t memoryType;
  std::string phase;
};

class Simulation {
 public:
  explicit Simulation(Scenario scenario);
  ~Simulation();
  Simulation(const Simulation &) = delete;
  Simulation &operator=(const Simulation &) = delete;

  const Scenario &scenario() const { return scenario_; }
  Platform &platform() { return *platform_; }
  const Platform &platform() const { return *platform_; }
  DriverImage &image() { return image_; }
  const DriverImage &image() const { return image_; }
  // How calls cross into the image; null for the host build.
  DriverCrossing *crossing() const { return crossing_.get(); }

  // Runs driver code on this platform, guarded, with phase naming what it is for.
  RunResult Run(const std::string &phase, const std::function<void()> &body);

  // _ModuleEntryPoint(ImageHandle, SystemTable).
  RunResult Start();
  std::optional<EFI_STATUS> entryStatus;

  // The protocol the driver installed, as a graphics driver locates it; null if none.
  EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL *ConfigurationProtocol();
  QueryRecord Query(EFI_HANDLE controller, uint64_t instance, const std::string &name = "");
  // Gives a queried block back; the graphics driver no longer holds it afterwards.
  uint64_t Respond(QueryRecord &q, EFI_PLATFORM_CONFIGURATION_ACTION action = EfiPlatformConfigurationActionNone);
  // The last guarded run that did not complete, if any.
  std::optional<RunResult> abort;
  std::string abortPhase;
  // The image entry's step it happened in ("start-up step 8 InitializeHeapList"), if any.
  std::string abortStep;

  // A boot event by name (BootEvents.h).
  RunResult Drive(const std::string &event);

  std::vector<Leak> Leaks() const;
  // What the firmware still holds (protocol interfaces, notifications, configuration
  // tables, PCDs, and what those point to) that points into the driver image or into
  // memory already freed: after a failed entry, each is a dangling pointer.
  std::vector<std::string> DanglingHeld() const;
  // Blocks the graphics driver holds: roots for the leak search.
  std::vector<void *> heldBlocks;

 private:
  // Every pointer-sized value the firmware and the graphics driver hold, with its
  // holder's name, spelled only when asked for.
  using HolderName = std::function<std::string()>;
  void ForEachHeld(const std::function<void(const HolderName &, uint64_t)> &visit) const;
  Scenario scenario_;
  std::unique_ptr<Platform> platform_;
  DriverImage &image_;
  std::unique_ptr<DriverCrossing> crossing_;
};

// The whole boot as dxe-sim runs it.
struct BootRun {
  std::unique_ptr<Simulation> sim;
  std::vector<QueryRecord> queries;
  std::vector<std::string> eventsDriven;
  std::vector<Leak> leaks;
  // The JSON report shows every byte of a dump, not a prefix with the length and SHA-256.
  bool fullBytes = false;
};
// beforeStart, if given, sees the fresh simulation just before the image entry runs.
BootRun RunBoot(const Scenario &scenario, const std::function<void(Simulation &)> &beforeStart = {});

}  // namespace sim
