// The processor's view of the platform: port and memory-mapped accesses routed to
// device models, plain memory the platform maps (flash, tables), MSRs, CPUID and a
// virtual time-stamp counter. Every access is traced and counted against the poll
// budget, so a driver that waits forever on hardware ends as a reported hang. The
// budget counts accesses without progress: a firmware call, or an access to a place
// none of the last few accesses touched, starts it again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Host/Platform/Misuse.h"
#include "Host/Record/Trace.h"
#include "Library/CpuLib.h"

namespace sim {

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual uint64_t Read(uint64_t address, unsigned width) = 0;
  virtual void Write(uint64_t address, unsigned width, uint64_t value) = 0;
  // The register's name for the trace and for hang reports.
  virtual const char *RegisterName(uint64_t) const { return ""; }
};

class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual uint64_t Read(uint16_t port, unsigned width) = 0;
  virtual void Write(uint16_t port, unsigned width, uint64_t value) = 0;
};

class Bus {
 public:
  explicit Bus(Trace &trace) : trace_(trace) {}

  void MapMmio(uint64_t base, uint64_t size, MmioDevice *device, std::string name);
  void MapPorts(uint16_t base, uint16_t count, PortDevice *device, std::string name);
  // Memory the platform maps at a host address: MMIO-width accesses reach it directly.
  // A window that takes no writes (memory-mapped flash) drops them, as its decoder does.
  // With host, the window at base shows the bytes kept there (memory placed elsewhere in
  // the host than at its physical address).
  enum class Writes { Stored, Dropped };
  void MapMemory(uint64_t base, uint64_t size, std::string name, Writes writes = Writes::Stored,
                 const void *host = nullptr);
  // The plain memory mapped so far: (base, size, name).
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> Memories() const;

  uint64_t MmioRead(uint64_t address, unsigned width);
  void MmioWrite(uint64_t address, unsigned width, uint64_t value);
  uint64_t IoRead(uint16_t port, unsigned width);
  void IoWrite(uint16_t port, unsigned width, uint64_t value);

  // Processor state.
  std::map<uint32_t, uint64_t> msrs;
  // Leaf handlers; an unknown leaf answers zeros, and leaves SI alone as a processor does.
  std::map<uint32_t, std::function<void(CPUID_REGISTERS &)>> cpuid;
  uint64_t ReadMsr(uint32_t index);
  void Cpuid(CPUID_REGISTERS &regs);
  uint64_t ReadTsc();
  void Pause();
  uint64_t tsc = 0;
  uint64_t tscHz = 3'600'000'000ULL;
  // Virtual time: one PAUSE lets a millisecond pass, so long waits cost no real time.
  uint64_t TscPerPause() const { return tscHz / 1000; }

  // Accesses without progress allowed before the boot counts as hung.
  uint64_t pollBudget = 2'000'000;
  uint64_t Accesses() const { return accesses_; }
  // The driver did something else than poll: a firmware call.
  void Progress() { sinceProgress_ = 0; }
  // Accesses that reached nothing mapped: the driver touched what it does not own.
  const std::vector<std::string> &Strays() const { return strays_; }
  // Where the bus reports what the processor or a decoder refuses: the platform flags
  // it as device misuse, so that every fault in the trace is a flag.
  std::function<void(MisuseId, MisuseSubject, std::string)> onFault;

  struct MmioRange {
    uint64_t base, size;
    MmioDevice *device;  // null for plain memory
    std::string name;
    Writes writes = Writes::Stored;
    uint64_t hostBase = 0;  // where the bytes of base are kept
  };
  const std::vector<MmioRange> &MmioRanges() const { return mmio_; }

 private:
  struct PortRange {
    uint16_t base, count;
    PortDevice *device;
    std::string name;
  };
  const MmioRange *FindMmio(uint64_t address, unsigned width) const;
  // place: the address with its kind in the top bits.
  void Count(const char *what, uint64_t place, uint64_t address);
  void Stray(const char *what, uint64_t address, unsigned width);
  void Refused(MisuseId id, MisuseSubject subject, std::string text);

  Trace &trace_;
  std::vector<MmioRange> mmio_;
  std::vector<PortRange> ports_;
  std::vector<std::string> strays_;
  uint64_t accesses_ = 0;
  uint64_t sinceProgress_ = 0;
  // The places of the last accesses that were new: a polling loop stays among them.
  static constexpr size_t kRecent = 16;
  uint64_t recent_[kRecent] = {};
  size_t recentNext_ = 0;
};

}  // namespace sim
