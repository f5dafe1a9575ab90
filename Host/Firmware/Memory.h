// Pool and page memory handed to the driver, accounted by memory type and by the phase
// of the boot (start-up, a Query, an event) that asked for it. SMRAM pool is kept
// apart from boot-time memory.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Uefi/Tables.h"

namespace sim {

enum class Pool : uint8_t { Boot, Smram };

struct Allocation {
  uint64_t address = 0;
  uint64_t size = 0;
  uint32_t memoryType = 0;
  bool pages = false;
  Pool pool = Pool::Boot;
  std::string phase;  // what the driver was doing when it asked
  uint64_t serial = 0;
};

class Memory {
 public:
  Memory() = default;
  Memory(const Memory &) = delete;
  Memory &operator=(const Memory &) = delete;
  ~Memory();

  // EFI_OUT_OF_RESOURCES when the host has no memory; EFI_INVALID_PARAMETER for a
  // memory type the firmware refuses.
  EFI_STATUS AllocatePool(Pool pool, uint32_t type, uint64_t size, void **buffer);
  // EFI_INVALID_PARAMETER for a buffer that is not a live pool allocation of that pool.
  EFI_STATUS FreePool(Pool pool, void *buffer);
  EFI_STATUS AllocatePages(uint32_t allocateType, uint32_t type, uint64_t pages, uint64_t *address);
  EFI_STATUS FreePages(uint64_t address, uint64_t pages);

  void SetPhase(std::string phase) { phase_ = std::move(phase); }
  const std::string &Phase() const { return phase_; }
  const std::map<uint64_t, Allocation> &Live() const { return live_; }
  const Allocation *Find(uint64_t address) const;  // the allocation holding address
  uint64_t TotalAllocations() const { return serial_; }
  // Whether address lies in anything handed out this boot, freed or not.
  bool EverHeld(uint64_t address) const;

 private:
  std::map<uint64_t, Allocation> live_;
  std::vector<std::pair<uint64_t, uint64_t>> history_;
  std::string phase_ = "start-up";
  uint64_t serial_ = 0;
};

}  // namespace sim
