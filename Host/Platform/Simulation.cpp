#include "Host/Platform/Simulation.h"

#include <algorithm>
#include <cstring>
#include <malloc.h>
#include <map>
#include <unordered_set>

#include "Arch/Host/ArchHost.h"
#include "Host/Platform/Areas.h"
#include "Host/Platform/BootEvents.h"
#include "Host/Platform/DriverCall.h"
#include "Host/Memory/RawMemory.h"
#include "Host/Report/Status.h"

namespace sim {
namespace {

uint64_t OpsIoRead(UINT16 port, UINT8 width) { return gPlatform->bus.IoRead(port, width); }
void OpsIoWrite(UINT16 port, UINT8 width, UINT64 value) { gPlatform->bus.IoWrite(port, width, value); }
uint64_t OpsMmioRead(UINTN address, UINT8 width) { return gPlatform->bus.MmioRead(address, width); }
void OpsMmioWrite(UINTN address, UINT8 width, UINT64 value) { gPlatform->bus.MmioWrite(address, width, value); }
uint64_t OpsReadMsr(UINT32 index) { return gPlatform->bus.ReadMsr(index); }
void OpsCpuid(CPUID_REGISTERS *regs) { gPlatform->bus.Cpuid(*regs); }
uint64_t OpsReadTsc() { return gPlatform->bus.ReadTsc(); }
void OpsPause() { gPlatform->bus.Pause(); }

constexpr ARCH_HOST_OPS kOps = {OpsIoRead, OpsIoWrite, OpsMmioRead, OpsMmioWrite,
                                OpsReadMsr, OpsCpuid,  OpsReadTsc,  OpsPause};

// Which simulation owns each image's state right now.
std::map<const DriverImage *, const Simulation *> gImageOwner;

// A boot makes and frees a great many small objects (a big board's report, millions).
// glibc's fast bins put off merging freed ones until a consolidation that walks them
// all, which grows faster than the boot; without them a free merges at once.
const bool gNoFastBins = mallopt(M_MXFAST, 0) == 1;

// The innermost callback among the calls a stopped run was in, past the first skip.
std::string CallbackStoppedIn(const Platform &p, size_t skip) {
  for (size_t i = p.driverCalls.size(); i > skip; --i) {
    const Platform::DriverCallInProgress &c = p.driverCalls[i - 1];
    if (c.callback.name == nullptr) continue;
    if (!p.InDriverImage(c.function)) return std::string(c.callback.name) + " at " + Hex(c.function) + ", outside the image";
    std::string place = p.CodePlace(c.function);
    if (place.size() > 4 && place.compare(place.size() - 4, 4, "+0x0") == 0) place.resize(place.size() - 4);
    return std::string(c.callback.name) + " " + place;
  }
  return {};
}

DriverImage &PickImage(const Scenario &s) {
  if (!s.image.empty()) return ShippedImage(s.image);
  return DriverImage::Get(s.displayPolicyOverride ? DriverVariant::Override : DriverVariant::NoOverride);
}

}  // namespace

Simulation::Simulation(Scenario scenario)
    : scenario_(std::move(scenario)),
      image_(PickImage(scenario_)) {
  platform_ = std::make_unique<Platform>(scenario_);
  platform_->loadedImage.ImageBase = reinterpret_cast<void *>(image_.Base());
  platform_->loadedImage.ImageSize = image_.Size();
  platform_->driverBase = image_.Base();
  platform_->driverSize = image_.Size();
  if (platform_->inSmm) platform_->memory.PlaceImageInSmram(image_.Base(), image_.Size());
  image_.Reset(&kOps);
  crossing_ = MakeCrossing(*platform_, image_);
  platform_->crossing = crossing_.get();
  gImageOwner[&image_] = this;
}

Simulation::~Simulation() {
  if (gImageOwner[&image_] == this) gImageOwner[&image_] = nullptr;
  if (gPlatform == platform_.get()) gPlatform = nullptr;
}

RunResult Simulation::Run(const std::string &phase, const std::function<void()> &body) {
  if (gImageOwner[&image_] != this) {
    throw std::logic_error("a newer simulation of the same driver variant has taken over the image");
  }
  // The fault handler serves the platform of the newest run: no other keeps a wall up.
  if (gPlatform != nullptr && gPlatform != platform_.get()) gPlatform->walls.Lower();
  gPlatform = platform_.get();
  platform_->BeginPhase(phase);
  platform_->arena.Seal();  // driver code runs only in guarded runs
  const size_t callsBefore = platform_->driverCalls.size();
  RunResult r = RunGuarded(body, scenario_.watchdogSeconds);
  // A run that stopped inside driver code left the calls it was in.
  const std::string callback = CallbackStoppedIn(*platform_, callsBefore);
  platform_->driverCalls.resize(callsBefore);
  platform_->walls.Reset();
  platform_->dxeCalls = 0;
  if (r.outcome == Outcome::Crashed && r.faultAddress != 0) {
    const std::string where = platform_->DescribeAddress(r.faultAddress);
    if (!where.empty()) r.detail += " (" + where + ")";
  }
  if (r.outcome == Outcome::Completed) {
    for (const auto &check : platform_->phaseEndChecks) check();
  }
  if (r.outcome != Outcome::Completed && !abort) {
    platform_->LearnStep(crossing_ != nullptr ? crossing_->Callers() : platform_->CallersAt(r.frames, r.frameCount));
  }
  if (r.outcome != Outcome::Completed && crossing_ != nullptr) crossing_->Abandon();
  if (r.outcome != Outcome::Completed && !abort) {
    abort = r;
    abortPhase = phase;
    if (platform_->step != nullptr) abortStep = StepLabel(*platform_->step);
    abortCallback = callback;
    platform_->trace.Note(std::string("run ") + OutcomeName(r.outcome) + ": " + r.detail);
  }
  if (platform_->timeline) platform_->timeline->EndPhase(OutcomeName(r.outcome));
  return r;
}

// The image entry runs at the scenario's TPL; what follows it, at TPL_APPLICATION, where
// the notifications it left pending run.
RunResult Simulation::Start() {
  RunResult r = Run(Platform::kStartUpPhase, [this] {
    platform_->events.SetCurrent(scenario_.entryTpl);
    entryStatus = CallDriver(image_.Entry(), platform_->imageHandle, &platform_->systemTable);
    platform_->events.Restore(TPL_APPLICATION);
  });
  // A failed entry: the firmware unloads the image.
  if (entryStatus && EFI_ERROR(*entryStatus)) platform_->imageUnloaded = true;
  return r;
}

RunResult Simulation::Drive(const std::string &event) {
  const BootEvent *e = FindBootEvent(event);
  if (e == nullptr) throw std::invalid_argument("unknown boot event " + event);
  RunResult r = Run("event " + event, [&] { e->drive(*this); });
  for (size_t i = 0; i < platform_->tampers.size(); ++i) {
    if (platform_->tampers[i].afterEvent == event) ApplyTamper(*platform_, i);
  }
  return r;
}

void Simulation::ForEachHeld(const std::function<void(const HolderName &, uint64_t)> &visit) const {
  const Platform &p = *platform_;
  for (const auto *db : {&p.protocols, &p.smmProtocols}) {
    const char *which = db == &p.protocols ? "protocol " : "SMM protocol ";
    for (const auto &[handle, entry] : db->All()) {
      visit([&, &entry = entry] { return which + GuidText(entry.guid) + "'s interface"; }, reinterpret_cast<uint64_t>(entry.interface));
    }
    for (const auto &r : db->Registrations()) {
      if (r->function != nullptr) {
        visit([&] { return std::string(which) + "notification for " + GuidText(r->guid); },
              reinterpret_cast<uint64_t>(r->function));
      }
    }
  }
  for (const auto &e : p.events.Open()) {
    visit([&] { return "the notify function of an event created during " + e->phase; },
          reinterpret_cast<uint64_t>(e->notify));
    visit([&] { return "the context of an event created during " + e->phase; }, reinterpret_cast<uint64_t>(e->context));
  }
  for (UINTN i = 0; i < p.systemTable.NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE &t = p.systemTable.ConfigurationTable[i];
    visit([&] { return "configuration table " + GuidText(t.VendorGuid); }, reinterpret_cast<uint64_t>(t.VendorTable));
  }
  for (const PcdEntry &e : p.pcd.All()) {
    const auto name = [&] { return "PCD " + GuidText(e.space) + " " + Hex(e.token); };
    if (e.kind != PcdKind::Ptr) {
      visit(name, e.value);
      continue;
    }
    for (size_t at = 0; at + 8 <= e.bytes.size(); at += 8) {
      uint64_t v;
      std::memcpy(&v, e.bytes.data() + at, 8);
      visit(name, v);
    }
  }
  for (void *b : heldBlocks) visit([] { return "a block the graphics driver holds"; }, reinterpret_cast<uint64_t>(b));
}

std::vector<Leak> Simulation::Leaks() const {
  const Memory &memory = platform_->memory;
  std::unordered_set<uint64_t> reached;
  std::vector<const Allocation *> work;
  auto consider = [&](uint64_t value) {
    const Allocation *a = memory.Find(value);
    if (a != nullptr && reached.insert(a->address).second) work.push_back(a);
  };
  auto scan = [&](uint64_t start, uint64_t size) {
    const uint64_t first = (start + 7) & ~uint64_t{7};
    for (uint64_t p = first; p + 8 <= start + size; p += 8) consider(RawLoad64(p));
  };

  // What the driver's image holds, and what the firmware and the graphics driver hold.
  for (const auto &[start, size] : image_.WritableRanges()) scan(start, size);
  ForEachHeld([&](const HolderName &, uint64_t value) { consider(value); });

  while (!work.empty()) {
    const Allocation *a = work.back();
    work.pop_back();
    scan(a->address, a->size);
  }
  std::vector<Leak> leaks;
  for (const auto &[address, a] : memory.Live()) {
    if (!reached.count(address)) leaks.push_back({address, a.size, a.memoryType, a.phase});
  }
  return leaks;
}

std::vector<std::string> Simulation::DanglingHeld() const {
  const Platform &p = *platform_;
  std::vector<std::string> found;
  std::unordered_set<uint64_t> scanned;
  // Through live blocks to what they point to, naming the first holder on the way.
  std::function<void(const HolderName &, uint64_t)> check = [&](const HolderName &holder, uint64_t value) {
    if (value == 0) return;
    if (p.InDriverImage(value)) {
      found.push_back(holder() + " points into the unloaded image (" + Hex(value) + ")");
    } else if (const Allocation *f = p.memory.Freed(value)) {
      found.push_back(holder() + " points into memory freed during " + f->freedDuring + " (" + Hex(value) + ")");
    } else if (const Allocation *a = p.memory.Find(value); a != nullptr && scanned.insert(a->address).second) {
      const HolderName through = [&holder, a] { return holder() + ", through the block at " + Hex(a->address) + ","; };
      for (uint64_t at = (a->address + 7) & ~uint64_t{7}; at + 8 <= a->address + a->size; at += 8) {
        check(through, RawLoad64(at));
      }
    }
  };
  ForEachHeld(check);
  return found;
}

BootRun RunBoot(const Scenario &scenario, const std::function<void(Simulation &)> &beforeStart) {
  BootRun run;
  run.sim = std::make_unique<Simulation>(scenario);
  Simulation &sim = *run.sim;
  if (beforeStart) beforeStart(sim);
  if (sim.Start().outcome != Outcome::Completed) {
    run.leaks = sim.Leaks();
    return run;
  }
  for (size_t i = 0; i < AreaCount() && !sim.abort; ++i) {
    if (Areas()[i].afterEntry != nullptr) Areas()[i].afterEntry(sim);
  }
  for (const std::string &event : scenario.events) {
    if (sim.abort) break;
    sim.Drive(event);
    run.eventsDriven.push_back(event);
  }
  for (size_t i = 0; i < AreaCount() && !sim.abort; ++i) {
    if (Areas()[i].endOfBoot != nullptr) sim.Run("end of boot", [&] { Areas()[i].endOfBoot(sim); });
  }
  // Reachability is judged from memory as it was before the reclaim poisons it: a
  // block the OS now owns no longer holds the pointers it held when the boot ended.
  run.leaks = sim.Leaks();
  // Most end-of-boot peers stand for DXE drivers, which read before ExitBootServices;
  // the memory is taken back after them, and what still points there is listed.
  if (sim.platform().bootServicesEnded) sim.platform().ReclaimBootServicesMemory();
  return run;
}

}  // namespace sim
