#include "Host/Platform/Platform.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Host/Firmware/Services.h"
#include "Host/Platform/Allowances.h"
#include "Host/Platform/Areas.h"
#include "Host/Platform/CallObserver.h"
#include "Host/Platform/DriverCall.h"
#include "Host/Platform/Guard.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Report/GuidNames.h"
#include "Host/Report/Status.h"
#include "Host/Firmware/FirmwareTables.h"

namespace sim {

Platform *gPlatform = nullptr;

namespace {

// The databases' notifications cross into driver code as every call from the platform
// does; an event's notification is DXE code calling it, even in SMM.
void CallEventNotify(EFI_EVENT_NOTIFY notify, EFI_EVENT event, void *context) {
  constexpr const char *kName = "the event notify function";
  const std::optional<EFI_GUID> about = gPlatform->EventSubject(event);
  CallDriverFromDxe(about ? DriverCallback(kName, *about) : DriverCallback(kName), notify, event, context);
}
void CallSmmNotify(EFI_SMM_NOTIFY_FN notify, const EFI_GUID *guid, void *interface, EFI_HANDLE handle) {
  (void)CallDriver(DriverCallback("the SMM protocol notify function", *guid), notify, guid, interface, handle);
}

}  // namespace

Platform::Platform(const Scenario &s)
    : scenario(s),
      trace(s.keepTrace ? kFullTrace : kTailTrace),
      events(CallEventNotify),
      protocols([this](EFI_EVENT e) { (void)events.Signal(e); }, CallSmmNotify),
      smmProtocols([](EFI_EVENT) {}, CallSmmNotify) {
  ObserveCalls(*this);
  InitBootServices(bootServices);
  InitRuntimeServices(runtimeServices);
  systemTable.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  systemTable.Hdr.Revision = (2U << 16) | 70U;
  systemTable.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  static constexpr char16_t kVendor[] = u"dxe-sim";
  systemTable.FirmwareVendor = static_cast<CHAR16 *>(PlaceBytes(kVendor, sizeof kVendor, "the firmware vendor string"));
  systemTable.BootServices = &bootServices;
  systemTable.RuntimeServices = &runtimeServices;
  faults = s.faults;
  tampers = s.tampers;
  tamperRecords.resize(tampers.size());
  // The tables were placed before the list of handed-out objects existed.
  auto handedOut = [this](const auto &table) { objects_.emplace_back(reinterpret_cast<uint64_t>(&table), sizeof table); };
  handedOut(systemTable);
  handedOut(bootServices);
  handedOut(runtimeServices);
  handedOut(loadedImage);
  handedOut(smmBase);
  handedOut(smst);
  // After a failed entry the image is gone: a notification still pointing into it
  // would jump into freed memory.
  events.mayNotify = [this](const EventRecord &e) {
    const auto fn = reinterpret_cast<uint64_t>(e.notify), context = reinterpret_cast<uint64_t>(e.context);
    if (!imageUnloaded || (!InDriverImage(fn) && !InDriverImage(context))) return true;
    Flag(MisuseId::EventNotifiesUnloadedImage, {.object = Hex(InDriverImage(fn) ? fn : context)},
         "an event created during " + e.phase + " notifies " + (InDriverImage(fn) ? "a function" : "with a context") +
             " in the unloaded image");
    return false;
  };
  smmProtocols.mayCall = [this](EFI_SMM_NOTIFY_FN f) {
    if (!imageUnloaded || !InDriverImage(reinterpret_cast<uint64_t>(f))) return true;
    Flag(MisuseId::SmmNotifyUnloadedImage, {.object = Hex(reinterpret_cast<uint64_t>(f))},
         "an SMM protocol notification calls a function in the unloaded image");
    return false;
  };
  bus.onFault = [this](MisuseId id, MisuseSubject subject, std::string text) {
    Flag(id, std::move(subject), std::move(text));
  };
  BuildPlatform(*this, s);
  CheckTamperedPcds();
}

// A PCD an area defines exists only once the platform is built.
void Platform::CheckTamperedPcds() const {
  for (size_t i = 0; i < tampers.size(); ++i) {
    const TamperSpec &t = tampers[i];
    if (t.target != "pcd") continue;
    const std::string key = "key `tamper[" + std::to_string(i) + "].";
    const PcdEntry *e = pcd.Find(t.space, t.token);
    if (e == nullptr) throw ScenarioError(key + "token`: the platform has no PCD " + Hex(t.token) + " in " + GuidText(t.space));
    const uint64_t size = PcdSize(*e);
    if (t.offset + t.bytes.size() > size) {
      throw ScenarioError(key + "offset`: " + std::to_string(t.bytes.size()) + " bytes at offset " + std::to_string(t.offset) +
                          " run past the PCD's " + std::to_string(size) + " bytes");
    }
  }
}

Platform::~Platform() {
  walls.Lower();
  if (gPlatform == this) gPlatform = nullptr;
}

EFI_STATUS Platform::SetConfigurationTable(const EFI_GUID &guid, void *table) {
  auto it = std::find_if(configTables_.begin(), configTables_.end(),
                         [&](const EFI_CONFIGURATION_TABLE &t) { return SameGuid(t.VendorGuid, guid); });
  if (table == nullptr) {
    if (it == configTables_.end()) return EFI_NOT_FOUND;
    configTables_.erase(it);
  } else if (it != configTables_.end()) {
    it->VendorTable = table;
  } else {
    configTables_.push_back({guid, table});
  }
  // A fresh array each time, as a firmware reallocates it: a reader holding the old one,
  // or reading one entry past the count, faults.
  if (systemTable.ConfigurationTable != nullptr) arena.Release(reinterpret_cast<uint64_t>(systemTable.ConfigurationTable));
  systemTable.NumberOfTableEntries = configTables_.size();
  systemTable.ConfigurationTable =
      configTables_.empty() ? nullptr
                            : static_cast<EFI_CONFIGURATION_TABLE *>(PlaceBytes(
                                  configTables_.data(), configTables_.size() * sizeof(EFI_CONFIGURATION_TABLE),
                                  "the configuration table array"));
  return EFI_SUCCESS;
}

void *Platform::HandOut(uint64_t size, const char *what) {
  void *at = arena.Place(size, 8, what);
  if (at == nullptr) throw std::bad_alloc();
  objects_.emplace_back(reinterpret_cast<uint64_t>(at), size);
  std::memset(at, 0, size);
  return at;
}

void *Platform::PlaceBytes(const void *bytes, uint64_t size, const char *what) {
  void *at = HandOut(size, what);
  std::memcpy(at, bytes, size);
  return at;
}

std::vector<MappedRange> Platform::MappedRanges() const {
  std::vector<MappedRange> ranges = arena.Ranges();
  for (const auto &[base, size, name] : bus.Memories()) ranges.push_back({base, size, name});
  for (const auto &[address, a] : memory.Live()) {
    if (a.fixed) ranges.push_back({address, a.size, "pages at a fixed address"});
  }
  return ranges;
}

std::string Platform::DescribeAddress(uint64_t address) const {
  if (arena.Contains(address)) return arena.Describe(address);
  if (driverSize != 0 && address >= driverBase && address - driverBase < driverSize) return "inside the driver image";
  if (memory.TouchesSmram(address, 1)) return "inside SMRAM";
  for (const MappedRange &r : MappedRanges()) {
    if (address >= r.base && address - r.base < r.size) return "inside " + r.name;
  }
  return {};
}

void *Platform::FindConfigurationTable(const EFI_GUID &guid) const {
  for (const auto &t : configTables_) {
    if (SameGuid(t.VendorGuid, guid)) return t.VendorTable;
  }
  return nullptr;
}

std::vector<std::string> Platform::DriverCallers() const {
  if (crossing != nullptr) return crossing->Callers();
  void *frames[RunResult::kFrames];
  return CallersAt(frames, backtrace(frames, RunResult::kFrames));
}

std::vector<std::string> Platform::CallersAt(void *const *frames, int n) const {
  std::vector<std::string> callers;
  for (int i = 0; i < n; ++i) {
    const auto pc = reinterpret_cast<uint64_t>(frames[i]);
    if (pc < driverBase || pc - driverBase >= driverSize) continue;
    Dl_info info{};
    if (dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr) callers.emplace_back(info.dli_sname);
  }
  return callers;
}

// What the platform does for every call; the rest is its observers' (CallObservers.cpp).
Platform::ServiceCall Platform::Enter(const Service &row) {
  CallContext call(*this, row, ++callCounts_[row.name]);
  NoteDriverWork();
  bus.Progress();
  for (const auto &observer : observers_) observer->OnEnter(call);
  return std::move(call.result);
}

uint64_t Platform::Leave(const ServiceCall &call, uint64_t status) {
  for (const auto &observer : observers_) observer->OnReturn(call, status);
  NoteDriverWork();
  for (const auto &observer : observers_) observer->OnLeave(call, status);
  walls.Reclose();
  return status;
}

void Platform::Observe(std::unique_ptr<CallObserver> observer) { observers_.push_back(std::move(observer)); }

// Code that outlives what it calls: SMM code after the lock calling out of SMRAM, and
// anything calling a boot service once they are gone. Named by the driver function the
// platform called, which is what the by-design table can name.
void Platform::JudgeCallTarget(const Service &row) {
  const char *service = row.name;
  const bool callOut = inSmm && smmLocking && dxeCalls == 0 && row.table != ServiceTable::Smm;
  const bool afterExit = bootServicesEnded && row.table == ServiceTable::Boot;
  if (!callOut && !afterExit) return;
  const std::vector<std::string> callers = DriverCallers();
  if (callers.empty()) return;  // the platform's own call
  // The host's unwinder does not get past every frame of a clang build; the walls know
  // which function the platform called.
  std::string called = callers.back();
  Dl_info info{};
  if (const uint64_t fn = walls.DriverFunction(); crossing == nullptr && fn != 0 &&
      dladdr(reinterpret_cast<void *>(fn), &info) != 0 && info.dli_sname != nullptr) {
    called = info.dli_sname;
  }
  const std::string by = " called by " + called;
  const std::string callback = CallbackRunning();
  if (callOut) {
    Flag(MisuseId::SmmCallOut, {.service = service, .by = callback},
         std::string("SMM call-out: ") + service + ", served outside SMRAM," + by + " in SMM after SMM ready-to-lock");
  }
  if (afterExit) {
    Flag(MisuseId::BootServiceAfterExit, {.service = service, .by = callback},
         std::string("boot service after ExitBootServices: ") + service + by);
  }
}

bool Platform::JudgeDxeCall(uint64_t function, const DriverCallback &callback) {
  if (!inSmm || !memory.TouchesSmram(function, 1) || !DriverCallers().empty()) return false;
  if (dxeCallsFlagged_.insert(function).second) {
    const std::string name = FunctionName(function);
    Flag(MisuseId::DxeCallsSmmImage, {.by = callback.Text()}, "DXE code calls " + name + " in the SMM image, inside SMRAM");
  }
  return true;
}

std::string DriverCallback::Text() const {
  if (name == nullptr) return "the image entry";
  return about ? std::string(name) + " for " + GuidName(*about) : std::string(name);
}

std::string Platform::CallbackRunning() const { return driverCalls.empty() ? "" : driverCalls.back().callback.Text(); }

std::optional<EFI_GUID> Platform::EventSubject(EFI_EVENT event) const {
  if (const EventRecord *e = events.Get(event); e != nullptr && e->group) return e->group;
  for (const NotifyRegistration *r : protocols.Registrations()) {
    if (r->event == event) return r->guid;
  }
  return std::nullopt;
}

// Without namespaces and arguments: the name the source gives, in both builds.
std::string Platform::PlainName(const std::string &place) {
  const size_t plus = place.find('+');
  std::string name = place.substr(0, plus);
  const std::string offset = plus == std::string::npos ? std::string() : place.substr(plus);
  if (name.rfind("_Z", 0) == 0) {
    int status = 0;
    if (char *plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status)) {
      name = plain;
      std::free(plain);
    }
    name = name.substr(0, name.find('('));
    if (const size_t colon = name.rfind(':'); colon != std::string::npos) name = name.substr(colon + 1);
  } else if (name.rfind('?', 0) == 0) {
    name = name.substr(1, name.find('@') - 1);  // the linker's map keeps the compiler's decorated names
  }
  return name + offset;
}

std::string Platform::CodePlace(uint64_t address) const {
  if (crossing != nullptr) return PlainName(crossing->NameOf(address));
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(address), &info) != 0 && info.dli_sname != nullptr) {
    return PlainName(std::string(info.dli_sname) + "+" + Hex(address - reinterpret_cast<uint64_t>(info.dli_saddr)));
  }
  return InDriverImage(address) ? "image+" + Hex(address - driverBase) : Hex(address);
}

std::string Platform::FunctionName(uint64_t address) const {
  const std::string place = CodePlace(address);
  if (place.rfind("image+", 0) == 0) return Hex(address);
  // An image without names is named by file and offset (no function name has a dot).
  const std::string name = place.substr(0, place.find('+'));
  return name.find('.') != std::string::npos ? place : name;
}

void Platform::ReclaimBootServicesMemory() {
  const std::vector<Allocation> taken = memory.ReclaimBootServicesMemory();
  trace.Note("ExitBootServices: " + std::to_string(taken.size()) + " boot-services allocation(s) reclaimed and poisoned");
  auto check = [&](const std::string &what, const void *pointer) {
    const auto address = reinterpret_cast<uint64_t>(pointer);
    if (pointer == nullptr || memory.InReclaimed(address) == nullptr) return false;
    pointersIntoReclaimed.push_back({what, address});
    return true;
  };
  for (const EFI_CONFIGURATION_TABLE &t : configTables_) {
    (void)check("configuration table " + GuidText(t.VendorGuid), t.VendorTable);
  }
  for (const auto &[handle, entry] : protocols.All()) (void)check("protocol " + GuidText(entry.guid), entry.interface);
  for (const auto &[handle, entry] : smmProtocols.All()) {
    const std::string what = "SMM protocol " + GuidText(entry.guid);
    // SMM code goes on using what it installed, in memory the OS now owns.
    if (check(what, entry.interface)) {
      Flag(MisuseId::SmmInterfaceReclaimed, {.object = GuidText(entry.guid)},
           what + " has its interface in boot-services memory, reclaimed at ExitBootServices");
    }
  }
}

void Platform::LearnStep(const std::vector<std::string> &callers) {
  const EntryStep *now = StepOfCallers(callers, step);
  if (now == step) return;
  step = now;
  if (now == nullptr) return;
  trace.Note(StepLabel(*now));
}

bool Platform::NamingEveryCall() const { return scenario.traceCallers || namingSteps_; }

void Platform::OffPlainPath(const std::vector<std::string> &callers) {
  LearnStep(callers);
  if (step != nullptr && step->kind != StepKind::StartUp) namingSteps_ = true;
}

void Platform::BeginPhase(const std::string &phase) {
  memory.SetPhase(phase);
  if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  namingSteps_ = false;
  trace.Note("phase " + phase);
  if (timeline) timeline->BeginPhase(phase);
}

Timeline *Platform::EnableTimeline() {
  if (timeline) return timeline.get();
  timeline = std::make_unique<Timeline>(bus.tsc, bus.tscHz);
  Timeline *t = timeline.get();
  if (crossing != nullptr) t->CountInstructions([c = crossing] { return c->Instructions(); });
  trace.observer = [t](const TraceEvent &e) { t->Observe(e); };
  auto notify = [t](const void *function, bool begin) {
    if (begin) {
      t->BeginNotification(function);
    } else {
      t->EndNotification();
    }
  };
  events.notifyHook = notify;
  smmProtocols.notifyHook = notify;
  return t;
}

void Platform::Flag(MisuseId id, MisuseSubject subject, std::string text) {
  trace.Fault(text);
  const std::vector<std::string> callers = DriverCallers();
  OffPlainPath(callers);
  Misuse m{id, CheckOf(id).kind, std::move(subject), std::move(text), memory.Phase(),
           callers.empty() ? std::string() : callers.front()};
  if (const ByDesign *b = AllowedByDesign(m.id, m.subject)) {
    m.allowedBecause = b->reason;
    m.prescribedBy = b->step;
  }
  misuse.push_back(std::move(m));
}

EFI_HANDLE Platform::InstallComponentProtocol(const EFI_GUID &guid, void *interface, const std::string &owner,
                                              EFI_HANDLE handle) {
  (void)protocols.Install(&handle, guid, interface, owner);
  return handle;
}

}  // namespace sim
