// The memory that driver code may not touch while it runs, as the processor would
// enforce it. DXE code never reaches SMRAM: it is closed to it. SMM code writes in
// SMRAM only what it owns (its image, its live SMM pool, SMRAM shared with it), and
// once SMM is locked, outside SMRAM only its stack and the communication buffers. The
// policy (SmmMayWrite, FlagSmmWrite, FlagSmramWrite) serves both builds; the host build
// also enforces it with page rights, raised while driver code runs and lowered for the
// platform's own code, so that its accesses never count. The SMRAM wall stays up from
// the first driver code on and comes down only when the platform's code touches SMRAM
// (the fault handler lowers it, inside a guarded run or not) or the platform ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class Platform;

class Walls {
 public:
  explicit Walls(Platform &p);
  Walls(const Walls &) = delete;
  Walls &operator=(const Walls &) = delete;
  ~Walls();

  // Driver code (true) or the platform's code (false) starts running; Pop goes back to
  // what ran before. CallDriver pushes driver code, every service call the platform's.
  void Push(bool driver, uint64_t function = 0);
  void Pop();
  // A guarded run ended wherever it was: the platform's code runs.
  void Reset();
  // Nothing stays raised: another platform runs, or this one ends.
  void Lower();
  // The driver function the platform called last that still runs; 0 while none does.
  uint64_t DriverFunction() const;

  // Whether SMM code after the lock may write there.
  bool SmmMayWrite(uint64_t address, uint64_t size) const;
  // A write that it may not make, by the code place given.
  void FlagSmmWrite(uint64_t address, uint64_t size, const std::string &place);
  // A write by SMM code into SMRAM it does not own (Memory::SmramWriteProblem gives what).
  void FlagSmramWrite(uint64_t address, const std::string &what, const std::string &place);

  // Memory the platform set aside for SMM communication: SMM code writes its messages there.
  std::vector<std::pair<uint64_t, uint64_t>> commBuffers;
  // What the pointer arguments of the platform's calls into driver code in progress
  // name (PassedIn): the callee's to use, and to write after the lock, until it returns.
  std::vector<std::pair<uint64_t, uint64_t>> callArguments;

  // The read watch, for a boot that learns what the driver trusts: while driver code runs
  // in SMM, after ExitBootServices or from SMM ready-to-lock on, the pages of the objects
  // watchObjects names (found anew at every wall change) have no rights at all; each
  // access faults, is recorded when driver code reads, and runs one instruction with the
  // page open again. Objects in SMRAM are left to the SMRAM wall.
  struct WatchedObject {
    const char *name;  // static text
    uint64_t base, size;
  };
  std::function<void(std::vector<WatchedObject> &)> watchObjects;
  struct ReadSeen {
    const char *object;
    uint64_t base, address;
    unsigned width;       // bytes the instruction reads; 0 when it could not be told
    uint8_t bytes[32];    // what it read, as the memory held it then
    uint64_t place;       // the driver code that read
    uint64_t stack[8];    // it and the driver's return addresses above it, innermost first; 0 past the last
    size_t callsBefore;   // service calls the boot had made before it
    size_t phase;         // index into the platform's phases
  };
  std::vector<ReadSeen> reads;  // in order; filled from the fault handler's own record
  // A service call is over and driver code goes on: the watched pages the platform's own
  // code opened on the way close again.
  void Reclose();
  // The platform's own code runs around a call, outside its Enter and Leave (aside), or
  // is done: the read watch is down for it.
  void WatchAside(bool aside);

 private:
  // Walls as bits: SMRAM closed (DXE code), SMRAM read-only but the driver's own pages
  // (SMM code), all but SMRAM read-only (SMM code after the lock).
  enum Raised : unsigned { kNone = 0, kClosed = 1, kSmramWrites = 2, kOutside = 4 };
  unsigned Wanted() const;
  void Apply();
  void Protect(unsigned walls, bool up);
  void FlushWrites();
  friend bool WallFault(uint64_t address, bool write, uint64_t pc, bool *step);
  friend bool WatchStepped();
  bool WatchWanted() const;
  void Watch(bool up);
  int OpenRights(uint64_t page) const;
  void FlushReads();
  std::vector<WatchedObject> watched_;
  bool watchUp_ = false;
  std::vector<uint64_t> writeOpened_;  // watched pages the write wall opened

  Platform &p_;
  struct Running {
    bool driver;
    uint64_t function;  // the driver function the platform called
  };
  std::vector<Running> running_;  // innermost last
  unsigned raised_ = kNone;
  std::vector<std::pair<uint64_t, uint64_t>> protected_;  // page runs made read-only
  // Memory handed out from the host's heap shares its pages with the simulator's own
  // data: it is compared with a copy instead.
  struct Snapshot {
    uint64_t start;
    std::vector<uint8_t> bytes;
  };
  std::vector<Snapshot> snapshots_;
};

// Called by the fault handler for a fault on page rights: true when a wall made it and
// it is dealt with (SMM code writing through the write wall is recorded and the page
// opened; the platform's own code at a wall lowers it), so the access goes on. With
// *step set, the faulting instruction is to run alone (the trap flag) and the read watch
// hears of it through WatchStepped.
bool WallFault(uint64_t address, bool write, uint64_t pc, bool *step = nullptr);
// Called by the fault handler for a single-step trap: true when the read watch asked for
// it; the page it opened is closed again.
bool WatchStepped();

}  // namespace sim
