// One simulated machine for one boot: the firmware's tables and services, the device
// models on the bus, and the record of what the driver did. A fresh Platform is built
// for every boot; while a boot runs, gPlatform points at it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Host/Core/Bus.h"
#include "Host/Core/Misuse.h"
#include "Host/Core/Steps.h"
#include "Host/Core/Trace.h"
#include "Host/Firmware/Events.h"
#include "Host/Firmware/HobBuilder.h"
#include "Host/Firmware/Memory.h"
#include "Host/Firmware/PcdDatabase.h"
#include "Host/Firmware/ProtocolDatabase.h"
#include "Host/Firmware/Variables.h"
#include "Host/SpiFlash/Record.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmSystemTable.h"

namespace sim {

struct Scenario;
class S3Platform;
class HiiModel;
class FlashImage;
class DriverCrossing;

// The n-th call of a service fails with the status given. With a caller, only the
// calls made from inside that driver function count.
struct FaultSpec {
  FaultSpec() = default;
  FaultSpec(std::string s, uint32_t n, uint64_t st, std::string c = {})
      : service(std::move(s)), call(n), status(st), caller(std::move(c)) {}
  std::string service;
  uint32_t call = 1;
  uint64_t status = EFI_DEVICE_ERROR;
  std::string caller;
};

class Platform {
 public:
  explicit Platform(const Scenario &scenario);
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  const Scenario &scenario;
  Trace trace;
  Bus bus{trace};
  Memory memory;
  Events events;
  ProtocolDatabase protocols;
  ProtocolDatabase smmProtocols;
  Variables variables;
  PcdDatabase pcd;
  HobBuilder hobs;

  EFI_SYSTEM_TABLE systemTable{};
  EFI_BOOT_SERVICES bootServices{};
  EFI_RUNTIME_SERVICES runtimeServices{};
  EFI_HANDLE imageHandle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loadedImage{};

  // SMM: the base protocol answers InSmm with inSmm; the SMM system table is handed
  // out only in SMM, as on a platform.
  EFI_SMM_BASE2_PROTOCOL smmBase{};
  EFI_SMM_SYSTEM_TABLE2 smst{};
  bool inSmm = false;

  // S3 resume: the SMM communication protocol with its lock box service, the region
  // table and the modules sharing the boot script state; null when not built.
  S3Platform *s3 = nullptr;
  // The HII database and string protocol, and the flash image; null when absent.
  HiiModel *hii = nullptr;
  FlashImage *flash = nullptr;

  // Configuration tables as InstallConfigurationTable leaves them.
  EFI_STATUS SetConfigurationTable(const EFI_GUID &guid, void *table);
  void *FindConfigurationTable(const EFI_GUID &guid) const;

  // Service call bookkeeping: Enter traces and counts the call and carries the
  // injected status, if any; Leave records the result and hands it back.
  struct ServiceCall {
    size_t traceIndex;
    std::optional<uint64_t> injected;
  };
  ServiceCall Enter(const char *service);
  uint64_t Leave(const ServiceCall &call, uint64_t status);
  std::vector<FaultSpec> faults;
  const std::unordered_map<std::string, uint32_t> &CallCounts() const { return callCounts_; }
  // The driver image's address range, for telling which driver function made a call.
  uint64_t driverBase = 0, driverSize = 0;
  // The driver functions on the stack of the current service call, innermost first.
  std::vector<std::string> DriverCallers() const;

  // The image entry's step the driver is in, from the callers of what it does now;
  // each step met is marked in the trace and listed with the service calls it made.
  void ObserveStep();
  const EntryStep *step = nullptr;
  struct StepSeen {
    const EntryStep *step;
    uint32_t calls;
  };
  std::vector<StepSeen> stepsSeen;

  // Records a misuse (and a trace fault), with the boot's phase and the calling driver function.
  void Flag(MisuseKind kind, std::string text);
  std::vector<Misuse> misuse;
  // What a device model checks each time driver code returns to the firmware having
  // run to its end: what the hardware must not be left holding (a flash semaphore,
  // blocked SMIs), since nothing in the driver runs again to undo it.
  std::vector<std::function<void()>> phaseEndChecks;

  // How calls into the driver cross when it is not linked in (the shipped image under
  // the emulator); null for the host build.
  DriverCrossing *crossing = nullptr;

  // Installs a protocol for a platform component (not the driver).
  EFI_HANDLE InstallComponentProtocol(const EFI_GUID &guid, void *interface, const std::string &owner,
                                      EFI_HANDLE handle = nullptr);

  // Objects the platform's components keep alive for the boot.
  template <typename T, typename... Args>
  T &Make(Args &&...args) {
    auto p = std::make_shared<T>(std::forward<Args>(args)...);
    T &ref = *p;
    objects_.emplace_back(reinterpret_cast<uint64_t>(p.get()), sizeof(T));
    owned_.push_back(std::move(p));
    return ref;
  }

  // Memory a component hands to the driver besides its objects (a table it fills).
  void HandOut(const void *start, uint64_t size) { objects_.emplace_back(reinterpret_cast<uint64_t>(start), size); }
  // Where each of those objects and handed-out buffers lies (address, size).
  const std::vector<std::pair<uint64_t, uint64_t>> &Objects() const { return objects_; }

  // Post codes written to ports 0x80 and 0xE0, in order.
  struct PostCode {
    uint16_t port;
    unsigned width;
    uint64_t value;
    uint64_t tsc;
  };
  std::vector<PostCode> postCodes;

  // Each assertion halt: its code and the port-80 values shown, the code first.
  struct Halt {
    uint32_t code = 0;
    std::vector<uint32_t> port80;
    bool continued = false;
  };
  std::vector<Halt> halts;

  // Addresses the driver handed to the address registration protocol, in order.
  struct AddressRegistration {
    bool registered;  // false: withdrawn
    uint64_t address;
  };
  std::vector<AddressRegistration> addressRegistrations;
  // The address registration protocol a boot event installs when it comes late.
  void *lateAddressRegistration = nullptr;

  // What the driver handed to the debug print protocol.
  struct DebugMessage {
    uint64_t level;
    std::string text;
  };
  std::vector<DebugMessage> debugMessages;

  // The PCI controllers, for the graphics driver that queries the driver about them.
  struct Controller {
    std::string name;
    EFI_HANDLE handle;
    uint16_t vendor, device;
    uint32_t classCode;
  };
  std::vector<Controller> controllers;

  // What the SPI flash models saw.
  SpiFlashRecord spiFlash;

 private:
  std::vector<EFI_CONFIGURATION_TABLE> configTables_;
  std::unordered_map<std::string, uint32_t> callCounts_;
  std::unordered_map<std::string, uint32_t> callerCounts_;
  void NoteStep(const std::vector<std::string> &callers);
  std::vector<std::shared_ptr<void>> owned_;
  std::vector<std::pair<uint64_t, uint64_t>> objects_;
};

extern Platform *gPlatform;

// Table set-up, one per firmware area.
void InitBootServices(EFI_BOOT_SERVICES &bs);
void InitRuntimeServices(EFI_RUNTIME_SERVICES &rt);
void InitSmm(Platform &p);

}  // namespace sim
