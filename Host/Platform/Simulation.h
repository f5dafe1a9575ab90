// One boot of the driver on one simulated platform, phase by phase: the image entry,
// what the areas' peers ask of the driver after it, boot events. Tests drive the phases
// one by one; dxe-sim runs them all (RunBoot).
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

namespace sim {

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

  // The last guarded run that did not complete, if any.
  std::optional<RunResult> abort;
  std::string abortPhase;
  // The image entry's step it happened in ("start-up step 8 InitializeHeapList"), if any.
  std::string abortStep;
  // The driver callback it stopped in, as its caller calls it, and where that lies
  // ("EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL.Query PlatformToDriverQuery"), if any.
  std::string abortCallback;

  // A boot event by name (BootEvents.h).
  RunResult Drive(const std::string &event);

  std::vector<Leak> Leaks() const;
  // What the firmware still holds (protocol interfaces, notifications, configuration
  // tables, PCDs, and what those point to) that points into the driver image or into
  // memory already freed: after a failed entry, each is a dangling pointer.
  std::vector<std::string> DanglingHeld() const;
  // Blocks a peer holds (the graphics driver, between Query and Response): roots for
  // the leak search.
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
  std::vector<std::string> eventsDriven;
  std::vector<Leak> leaks;
  // The JSON report shows every byte of a dump, not a prefix with the length and SHA-256.
  bool fullBytes = false;
};
// beforeStart, if given, sees the fresh simulation just before the image entry runs.
BootRun RunBoot(const Scenario &scenario, const std::function<void(Simulation &)> &beforeStart = {});

}  // namespace sim
