// One simulated machine for one boot: the firmware's tables and services, the device
// models on the bus, and the record of what the driver did. A fresh Platform is built
// for every boot; while a boot runs, gPlatform points at it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "Host/Memory/Arena.h"
#include "Host/Platform/Bus.h"
#include "Host/Platform/Faults.h"
#include "Host/Platform/Misuse.h"
#include "Host/Record/Steps.h"
#include "Host/Platform/Tamper.h"
#include "Host/Record/Timeline.h"
#include "Host/Record/Trace.h"
#include "Host/Memory/Walls.h"
#include "Host/Firmware/Events.h"
#include "Host/Firmware/HobBuilder.h"
#include "Host/Firmware/Memory.h"
#include "Host/Firmware/PcdDatabase.h"
#include "Host/Firmware/ProtocolDatabase.h"
#include "Host/Firmware/Variables.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmSystemTable.h"

namespace sim {

struct Scenario;
class DriverCrossing;

// A driver callback as the platform knows it: what its caller calls it, and for a
// notification the protocol or event group it was registered for. Judges and
// allowances name driver code by this, which needs no symbols.
struct DriverCallback {
  DriverCallback(const char *name = nullptr) : name(name) {}
  DriverCallback(const char *name, const EFI_GUID &about) : name(name), about(about) {}
  const char *name;  // static text; null for the image entry
  std::optional<EFI_GUID> about;
  // "the SMM protocol notify function for gEfiSmmReadyToLockProtocolGuid"
  std::string Text() const;
};
struct Service;
class CallObserver;

class Platform {
 public:
  explicit Platform(const Scenario &scenario);
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  const Scenario &scenario;
  Trace trace;
  Bus bus{trace};
  // Everything the platform hands out lives here (Arena.h); MappedRanges lists it with
  // the other memory the processor can reach.
  Arena arena;
  std::vector<MappedRange> MappedRanges() const;
  // The arena object, or other mapped memory, an address falls in; empty if none.
  std::string DescribeAddress(uint64_t address) const;
  Memory memory{arena};
  // What driver code may not touch while it runs (Walls.h).
  Walls walls{*this};
  Events events;
  ProtocolDatabase protocols;
  ProtocolDatabase smmProtocols;
  Variables variables;
  PcdDatabase pcd;
  HobBuilder hobs;

  EFI_SYSTEM_TABLE &systemTable = Place<EFI_SYSTEM_TABLE>("the system table");
  EFI_BOOT_SERVICES &bootServices = Place<EFI_BOOT_SERVICES>("the boot services table");
  EFI_RUNTIME_SERVICES &runtimeServices = Place<EFI_RUNTIME_SERVICES>("the runtime services table");
  EFI_HANDLE imageHandle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL &loadedImage = Place<EFI_LOADED_IMAGE_PROTOCOL>("the loaded image protocol");

  // SMM: the base protocol answers InSmm with inSmm; the SMM system table is handed
  // out only in SMM, as on a platform.
  EFI_SMM_BASE2_PROTOCOL &smmBase = Place<EFI_SMM_BASE2_PROTOCOL>("the SMM base protocol");
  EFI_SMM_SYSTEM_TABLE2 &smst = Place<EFI_SMM_SYSTEM_TABLE2>("the SMM system table");
  bool inSmm = false;
  // SMM is locked from the first SMM ready-to-lock notification on: SMM code may call
  // only what SMRAM holds. Once the notifications have run (smmLocked), it also writes
  // outside SMRAM only where Walls allows; the notifications close the shared table,
  // which lies outside SMRAM.
  bool smmLocking = false;
  bool smmLocked = false;
  // ExitBootServices has run its notifications: the boot services are gone.
  bool bootServicesEnded = false;
  // After ExitBootServices: boot-services memory is poisoned, and what still points
  // there is listed in pointersIntoReclaimed ("configuration table GUID", "protocol GUID", "SMM
  // protocol GUID", with the address).
  void ReclaimBootServicesMemory();
  struct ReclaimedPointer {
    std::string what;
    uint64_t address;
  };
  std::vector<ReclaimedPointer> pointersIntoReclaimed;

  // Configuration tables as InstallConfigurationTable leaves them.
  EFI_STATUS SetConfigurationTable(const EFI_GUID &guid, void *table);
  void *FindConfigurationTable(const EFI_GUID &guid) const;

  // Service call bookkeeping: Enter counts the call and has every call observer hear it
  // begin (CallObserver.h); it carries the injected status, if any. Leave has them hear
  // it return and end, and hands the result back.
  struct ServiceCall {
    uint64_t traceSequence;
    size_t callIndex;  // into calls
    std::optional<uint64_t> injected;
    std::vector<uint32_t> tampers;  // the tampers due as it returns
  };
  ServiceCall Enter(const Service &service);
  uint64_t Leave(const ServiceCall &call, uint64_t status);
  // Adds an observer that hears every call after those added before (CallObservers.cpp).
  void Observe(std::unique_ptr<CallObserver> observer);
  void JudgeCallTarget(const Service &service);
  // In SMM the image lies in SMRAM: DXE code (no driver code on the stack, which would
  // run it in SMM) calling a function there is misuse naming the function, once per
  // function. True for such a call: the driver code then runs outside SMM.
  bool JudgeDxeCall(uint64_t function, const DriverCallback &callback);
  // Calls of DXE code into the SMM image in progress: SMM's walls and call-out rules
  // are not for the code they run.
  unsigned dxeCalls = 0;
  // The driver function at address, by its plain name.
  std::string FunctionName(uint64_t address) const;
  // A code place "name+0x12" of either build as the source names it, and the place of
  // address in the driver (its image offset when no symbol names it).
  static std::string PlainName(const std::string &place);
  std::string CodePlace(uint64_t address) const;
  std::vector<FaultSpec> faults;
  // Each call failed by a fault, with the driver functions that made it, innermost first.
  struct Injection {
    std::string service;
    uint32_t call;
    std::vector<std::string> callers;
  };
  std::vector<Injection> injections;
  std::vector<bool> faultFired;  // per fault: injected at least once
  // The scenario's [[tamper]] entries and what became of each.
  std::vector<TamperSpec> tampers;
  std::vector<TamperRecord> tamperRecords;
  // Told of every tamper applied: a model that keeps a copy of memory a tamper changed.
  std::vector<std::function<void(const TamperSpec &, const TamperRecord &)>> tamperObservers;
  // Throws ScenarioError for a tamper of a PCD the built platform does not have, or past its value.
  void CheckTamperedPcds() const;
  const std::unordered_map<std::string, uint32_t> &CallCounts() const { return callCounts_; }
  // Every service call in order, whatever the trace keeps: what the sweep fails one by one.
  struct CallRecord {
    const char *service;  // static text
    uint32_t call;        // which call of that service
    uint32_t phase;       // index into phases
    uint64_t status = 0;  // as the call returned
    const EntryStep *step = nullptr;  // when learnt at the call
    std::string caller;               // likewise: the driver function that made it
    std::optional<EFI_GUID> protocol;  // for a service that names one (or an event group), which
  };
  std::vector<CallRecord> calls;
  std::vector<std::string> phases;
  static constexpr const char *kStartUpPhase = "start-up";  // the image entry's
  // Names what the driver code about to run is for: in the trace, allocations and calls.
  void BeginPhase(const std::string &phase);
  // The driver image's address range, for telling which driver function made a call.
  uint64_t driverBase = 0, driverSize = 0;
  bool InDriverImage(uint64_t address) const { return address >= driverBase && address - driverBase < driverSize; }
  // Set once the image entry failed and the firmware unloaded the image: calling into it
  // is then a jump into freed memory.
  bool imageUnloaded = false;
  // The driver functions on the stack of the current service call, innermost first.
  std::vector<std::string> DriverCallers() const;
  // The same from return addresses taken earlier (where a run stopped).
  std::vector<std::string> CallersAt(void *const *frames, int n) const;

  // The image entry's step the driver is in, learnt from the callers of what it does
  // when something needs naming: a flagged misuse, an injected fault, a stop, every
  // call when the scenario asks (traceCallers), and every call after something needed
  // naming in the module entry or a finaliser. Each step learnt is marked in the trace.
  void LearnStep(const std::vector<std::string> &callers);
  const EntryStep *step = nullptr;
  // Learns the step; from the module entry on, names every later call's step.
  void OffPlainPath(const std::vector<std::string> &callers);
  // Whether every call is named by its step and caller now.
  bool NamingEveryCall() const;

  // The boot's timeline, recorded from now on; null unless enabled.
  Timeline *EnableTimeline();
  std::unique_ptr<Timeline> timeline;

  // Records a misuse of check id about subject (and a trace fault of its text), with the
  // boot's phase and the calling driver function.
  void Flag(MisuseId id, MisuseSubject subject, std::string text);
  std::vector<Misuse> misuse;
  // What a device model checks each time driver code returns to the firmware having
  // run to its end: what the hardware must not be left holding (a flash semaphore,
  // blocked SMIs), since nothing in the driver runs again to undo it.
  std::vector<std::function<void()>> phaseEndChecks;

  // How calls into the driver cross when it is not linked in (the shipped image under
  // the emulator); null for the host build.
  DriverCrossing *crossing = nullptr;
  // The driver functions the platform called that have not returned yet, innermost
  // last, each with what the caller calls it: a run that stops keeps them (CallDriver).
  struct DriverCallInProgress {
    DriverCallback callback;
    uint64_t function;
  };
  std::vector<DriverCallInProgress> driverCalls;
  // The innermost driver callback running, as the platform knows it: "" when none runs.
  std::string CallbackRunning() const;
  // What an event's notification is for: the event group, or the protocol it was
  // registered to hear of.
  std::optional<EFI_GUID> EventSubject(EFI_EVENT event) const;
  // Copies of objects passed into driver calls, not in use: size -> address (PassedIn).
  std::multimap<uint64_t, uint64_t> passedSpares;

  // Installs a protocol for a platform component (not the driver).
  EFI_HANDLE InstallComponentProtocol(const EFI_GUID &guid, void *interface, const std::string &owner,
                                      EFI_HANDLE handle = nullptr);

  // Objects the platform's components keep alive for the boot, each in the arena at
  // its own guard page.
  template <typename T, typename... Args>
  T &Make(Args &&...args) {
    void *at = arena.Place(sizeof(T), alignof(T), "a platform component");
    if (at == nullptr) throw std::bad_alloc();
    T *object = new (at) T(std::forward<Args>(args)...);
    owned_.emplace_back(object, [](T *o) { o->~T(); });
    objects_.emplace_back(reinterpret_cast<uint64_t>(object), sizeof(T));
    return *object;
  }
  // Zeroed plain data handed to the driver, in the arena, named for a crash report.
  template <typename T>
  T &Place(const char *what) {
    void *at = arena.Place(sizeof(T), alignof(T), what);
    if (at == nullptr) throw std::bad_alloc();
    return *new (at) T{};
  }
  // A copy of bytes in the arena, ending at its guard: the HOB list, a peer's block.
  void *PlaceBytes(const void *bytes, uint64_t size, const char *what);

  // Zeroed bytes a component hands to the driver besides its objects (a table it fills),
  // in the arena, ending at its guard.
  void *HandOut(uint64_t size, const char *what);
  // Where each of those objects and handed-out buffers lies (address, size).
  const std::vector<std::pair<uint64_t, uint64_t>> &Objects() const { return objects_; }

  // State an area keeps for the boot, one object per type, owned by the platform. Part
  // makes it value-initialised on first use (the area's builder does); the const Part
  // wants it made already; Find answers null for a part the area did not make. MakePart
  // makes it in the arena as Make does, for a part the driver is handed or points into.
  template <typename T>
  T &Part() {
    if (T *part = Find<T>()) return *part;
    T *part = new T{};
    parts_.emplace_back(part, [](void *o) { delete static_cast<T *>(o); });
    slots_.push_back({SlotKey<T>(), part});
    return *part;
  }
  template <typename T>
  const T &Part() const {
    if (const T *part = Find<T>()) return *part;
    throw std::logic_error("a platform part was asked for before its area made it");
  }
  template <typename T>
  T *Find() const {
    for (const Slot &s : slots_) {
      if (s.key == SlotKey<T>()) return static_cast<T *>(s.part);
    }
    return nullptr;
  }
  template <typename T, typename... Args>
  T &MakePart(Args &&...args) {
    if (Find<T>() != nullptr) throw std::logic_error("a platform part was made twice");
    T &part = Make<T>(std::forward<Args>(args)...);
    slots_.push_back({SlotKey<T>(), &part});
    return part;
  }

 private:
  std::vector<EFI_CONFIGURATION_TABLE> configTables_;  // the array handed out is a copy in the arena
  std::unordered_map<std::string, uint32_t> callCounts_;
  // The calls of each service made from inside each driver function: "service@function".
  std::unordered_map<std::string, uint32_t> callerCounts_;
  friend class CallContext;
  std::vector<std::unique_ptr<CallObserver>> observers_;
  bool namingSteps_ = false;
  // One address per part type names its slot.
  template <typename T>
  static const void *SlotKey() {
    static const char key = 0;
    return &key;
  }
  struct Slot {
    const void *key;
    void *part;
  };
  std::vector<Slot> slots_;
  // Before owned_: the components made with Make go first, and may still record.
  std::vector<std::unique_ptr<void, void (*)(void *)>> parts_;
  std::vector<std::shared_ptr<void>> owned_;
  std::vector<std::pair<uint64_t, uint64_t>> objects_;
  std::set<uint64_t> dxeCallsFlagged_;
};

extern Platform *gPlatform;

}  // namespace sim
