// Pool and page memory handed to the driver, accounted by memory type and by the phase
// of the boot (start-up, a Query, an event) that asked for it. SMRAM pool is kept
// apart from boot-time memory: it comes from the platform's SMRAM ranges. Boot-time
// memory comes from the platform's arena, each block ending at a guard page; a freed
// block stays inaccessible and remembered.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Host/Memory/Arena.h"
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
  bool fixed = false;  // pages at an address the driver chose, outside the arena
  std::string freedDuring;
};

// One SMRAM range: where the platform declares it, and where the host mapped it.
struct SmramRange {
  uint64_t base = 0;
  uint64_t size = 0;
};

// SMRAM an SMM module of the platform holds (not the driver's pool): what it is, and
// whether modules sharing it may write there (an SMM copy of a shared record).
struct SmramObject {
  uint64_t address = 0;
  uint64_t size = 0;
  std::string name;
  bool shared = false;
};

class Memory {
 public:
  explicit Memory(Arena &arena) : arena_(arena) {}
  Memory(const Memory &) = delete;
  Memory &operator=(const Memory &) = delete;
  ~Memory();

  // EFI_OUT_OF_RESOURCES when the arena is full; EFI_INVALID_PARAMETER for a memory
  // type the firmware refuses.
  EFI_STATUS AllocatePool(Pool pool, uint32_t type, uint64_t size, void **buffer);
  // EFI_INVALID_PARAMETER for a buffer that is not a live pool allocation of that pool.
  EFI_STATUS FreePool(Pool pool, void *buffer);
  EFI_STATUS AllocatePages(uint32_t allocateType, uint32_t type, uint64_t pages, uint64_t *address);
  // EFI_NOT_FOUND for pages never allocated or already freed, EFI_INVALID_PARAMETER
  // for a page count other than the allocation's.
  EFI_STATUS FreePages(uint64_t address, uint64_t pages);
  // Why freeing this would be wrong, as a debug firmware would say it; empty when right.
  std::string FreeProblem(uint64_t address, bool pages, uint64_t pageCount, Pool pool) const;

  // Maps the platform's SMRAM: each range at its declared address when the host lets
  // the simulator map there, else wherever the host has room (the ranges as mapped
  // are what the platform then reports). Throws std::runtime_error when the host has
  // no room at all.
  void MapSmram(const std::vector<SmramRange> &declared);
  const std::vector<SmramRange> &Smram() const { return smram_; }
  // Wholly inside one SMRAM range (or the image the SMM core loaded there); touching any.
  bool InSmram(uint64_t address, uint64_t size) const;
  bool TouchesSmram(uint64_t address, uint64_t size) const;
  // Zeroed SMRAM that an SMM module of the platform owns: no driver allocation. Every
  // SMRAM block, carved or pool, has pages of its own and ends where its last page does,
  // so a page's rights are one owner's.
  void *CarveSmram(uint64_t size, std::string name = "SMM data of another SMM module", bool shared = false);
  // In SMM the image lies in SMRAM, as the SMM core loads an SMM driver there; the
  // range is the image's own mapping, not one of the platform's ranges.
  void PlaceImageInSmram(uint64_t base, uint64_t size) { smramImage_ = {base, size}; }
  // Why SMM code of the driver may not write at address: empty when it may (its live
  // SMM pool, shared SMRAM, anything outside SMRAM), else what the address holds.
  std::string SmramWriteProblem(uint64_t address) const;
  // The pages of SMRAM the driver may write, as [start, end) runs.
  std::vector<std::pair<uint64_t, uint64_t>> DriverSmramPages() const;

  void SetPhase(std::string phase) { phase_ = std::move(phase); }
  const std::string &Phase() const { return phase_; }
  const std::map<uint64_t, Allocation> &Live() const { return live_; }
  const Allocation *Find(uint64_t address) const;   // the live allocation holding address
  const Allocation *Freed(uint64_t address) const;  // the freed allocation holding address
  uint64_t TotalAllocations() const { return serial_; }
  // ExitBootServices: the firmware takes boot-services code and data back, pool and
  // pages; their bytes become kReclaimedPoison. Gives what was taken.
  static constexpr uint8_t kReclaimedPoison = 0xEB;
  std::vector<Allocation> ReclaimBootServicesMemory();
  const std::vector<Allocation> &Reclaimed() const { return reclaimed_; }
  // The reclaimed allocation holding address, or null.
  const Allocation *InReclaimed(uint64_t address) const;
  // Every address freed this boot, in the order it was freed.
  const std::vector<uint64_t> &FreeOrder() const { return freeOrder_; }
  // Whether address lies in anything handed out this boot, freed or not.
  bool EverHeld(uint64_t address) const;

 private:
  void *TakeSmram(uint64_t size);  // 16-byte aligned, nullptr when SMRAM is full
  Arena &arena_;
  std::map<uint64_t, Allocation> live_;
  std::map<uint64_t, Allocation> freed_;
  std::vector<Allocation> reclaimed_;
  std::vector<uint64_t> freeOrder_;
  std::vector<SmramRange> smram_;
  std::vector<uint64_t> smramUsed_;  // bytes handed out from each range, in whole pages
  std::vector<SmramObject> smramObjects_;
  SmramRange smramImage_;
  std::string phase_ = "start-up";
  uint64_t serial_ = 0;
};

}  // namespace sim
