#include "Host/Platform/Bus.h"

#include <cstring>

#include "Host/Platform/Guard.h"
#include "Host/Report/Status.h"

namespace sim {

void Bus::MapMmio(uint64_t base, uint64_t size, MmioDevice *device, std::string name) {
  mmio_.push_back({base, size, device, std::move(name)});
}

void Bus::MapPorts(uint16_t base, uint16_t count, PortDevice *device, std::string name) {
  ports_.push_back({base, count, device, std::move(name)});
}

void Bus::MapMemory(uint64_t base, uint64_t size, std::string name, Writes writes, const void *host) {
  mmio_.push_back({base, size, nullptr, std::move(name), writes, host ? reinterpret_cast<uint64_t>(host) : base});
}

std::vector<std::tuple<uint64_t, uint64_t, std::string>> Bus::Memories() const {
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> out;
  for (const auto &r : mmio_) {
    if (r.device == nullptr) out.emplace_back(r.base, r.size, r.name);
  }
  return out;
}

const Bus::MmioRange *Bus::FindMmio(uint64_t address, unsigned width) const {
  for (const auto &r : mmio_) {
    if (address >= r.base && address - r.base < r.size && r.size - (address - r.base) >= width) return &r;
  }
  return nullptr;
}

namespace {
constexpr uint64_t kPort = 1ULL << 60, kMsr = 2ULL << 60, kCpuid = 3ULL << 60, kTsc = 4ULL << 60,
                   kPause = 5ULL << 60;
}  // namespace

void Bus::Count(const char *what, uint64_t place, uint64_t address) {
  ++accesses_;
  NoteDriverWork();
  bool seen = false;
  for (uint64_t r : recent_) seen |= (r == place + 1);
  if (!seen) {
    recent_[recentNext_] = place + 1;
    recentNext_ = (recentNext_ + 1) % kRecent;
    sinceProgress_ = 0;
    return;
  }
  if (++sinceProgress_ > pollBudget) {
    AbortRun(Outcome::Hung, std::string("poll budget spent: the driver kept accessing ") + what + " " +
                                Hex(address) + " without progress");
  }
}

void Bus::Refused(MisuseId id, MisuseSubject subject, std::string text) {
  if (onFault) {
    onFault(id, std::move(subject), std::move(text));
  } else {
    trace_.Fault(std::move(text));
  }
}

void Bus::Stray(const char *what, uint64_t address, unsigned width) {
  std::string text = std::string(what) + " of " + std::to_string(width) + " bytes at " + Hex(address) +
                     " reaches nothing mapped there";
  strays_.push_back(text);
  Refused(MisuseId::StrayAccess, {.service = what, .object = Hex(address)}, std::move(text));
}

uint64_t Bus::MmioRead(uint64_t address, unsigned width) {
  Count("memory", address, address);
  const MmioRange *r = FindMmio(address, width);
  uint64_t value = ~0ULL >> (64 - 8 * width);  // an unclaimed read floats high
  if (r == nullptr) {
    Stray("MMIO read", address, width);
  } else if (r->device != nullptr) {
    value = r->device->Read(address, width);
  } else {
    value = 0;
    std::memcpy(&value, reinterpret_cast<const void *>(r->hostBase + (address - r->base)), width);
  }
  trace_.Add({TraceKind::Mmio, r && r->device ? r->device->RegisterName(address) : "", address, value, width});
  return value;
}

void Bus::MmioWrite(uint64_t address, unsigned width, uint64_t value) {
  Count("memory", address, address);
  const MmioRange *r = FindMmio(address, width);
  trace_.Add({TraceKind::Mmio, r && r->device ? r->device->RegisterName(address) : "", address, value,
              width | kTraceWrite});
  if (r == nullptr) {
    Stray("MMIO write", address, width);
  } else if (r->device != nullptr) {
    r->device->Write(address, width, value);
  } else if (r->writes == Writes::Dropped) {
    trace_.Note("write of " + std::to_string(width) + " bytes at " + Hex(address) + " dropped: " + r->name +
                " takes no writes");
  } else {
    std::memcpy(reinterpret_cast<void *>(r->hostBase + (address - r->base)), &value, width);
  }
}

uint64_t Bus::IoRead(uint16_t port, unsigned width) {
  Count("port", kPort | port, port);
  for (const auto &r : ports_) {
    if (port >= r.base && port - r.base < r.count) {
      const uint64_t v = r.device->Read(port, width);
      trace_.Add({TraceKind::Io, "", port, v, width});
      return v;
    }
  }
  Stray("port read", port, width);
  return ~0ULL >> (64 - 8 * width);
}

void Bus::IoWrite(uint16_t port, unsigned width, uint64_t value) {
  Count("port", kPort | port, port);
  trace_.Add({TraceKind::Io, "", port, value, width | kTraceWrite});
  for (const auto &r : ports_) {
    if (port >= r.base && port - r.base < r.count) {
      r.device->Write(port, width, value);
      return;
    }
  }
  Stray("port write", port, width);
}

uint64_t Bus::ReadMsr(uint32_t index) {
  Count("MSR", kMsr | index, index);
  auto it = msrs.find(index);
  if (it == msrs.end()) {
    // A processor raises #GP here; the driver would not survive it.
    Refused(MisuseId::MissingMsr, {.object = Hex(index)},
            "read of MSR " + Hex(index) + ", which this processor does not have");
    AbortRun(Outcome::Crashed, "general protection fault: read of unimplemented MSR " + Hex(index));
  }
  trace_.Add({TraceKind::Msr, "", index, it->second});
  return it->second;
}

void Bus::Cpuid(CPUID_REGISTERS &regs) {
  Count("CPUID leaf", kCpuid | regs.Eax, regs.Eax);
  trace_.Add({TraceKind::Cpuid, "", regs.Eax, regs.Ecx});
  auto it = cpuid.find(regs.Eax);
  if (it != cpuid.end()) {
    it->second(regs);
    return;
  }
  regs.Eax = regs.Ebx = regs.Ecx = regs.Edx = 0;
}

uint64_t Bus::ReadTsc() {
  Count("TSC", kTsc, 0);
  tsc += 40;  // the read itself takes a few dozen cycles
  return tsc;
}

void Bus::Pause() {
  Count("PAUSE", kPause, 0);
  tsc += TscPerPause();
}

}  // namespace sim
