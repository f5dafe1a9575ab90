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

 private:
  // Walls as bits: SMRAM closed (DXE code), SMRAM read-only but the driver's own pages
  // (SMM code), all but SMRAM read-only (SMM code after the lock).
  enum Raised : unsigned { kNone = 0, kClosed = 1, kSmramWrites = 2, kOutside = 4 };
  unsigned Wanted() const;
  void Apply();
  void Protect(unsigned walls, bool up);
  void FlushWrites();
  friend bool WallFault(uint64_t address, bool write, uint64_t pc);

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
// opened; the platform's own code at a wall lowers it), so the access goes on.
bool WallFault(uint64_t address, bool write, uint64_t pc);

}  // namespace sim
