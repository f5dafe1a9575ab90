#include "Memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Host/Memory/HostMappings.h"
#include "Host/Report/Status.h"

namespace sim {
namespace {

// The OEM (0x70000000..) and OS loader (0x80000000..) ranges are valid types too.
bool ValidPoolType(uint32_t type) {
  return (type < EfiMaxMemoryType || type >= 0x70000000U) && type != EfiConventionalMemory && type != EfiPersistentMemory;
}

const Allocation *Holding(const std::map<uint64_t, Allocation> &m, uint64_t address) {
  // Most words a leak search asks about are no address at all.
  if (m.empty() || address < m.begin()->first) return nullptr;
  // upper_bound finds the first block that starts after the address, so the one before it is the
  // nearest that can hold it.
  auto it = m.upper_bound(address);
  if (it == m.begin()) return nullptr;
  --it;
  const Allocation &a = it->second;
  // An empty allocation counts as one byte, so its own pointer is still found.
  return (address >= a.address && address < a.address + (a.size == 0 ? 1 : a.size)) ? &a : nullptr;
}

}  // namespace

Memory::~Memory() {
  for (auto &[address, a] : live_) {
    // Only fixed pages have a mapping of their own here; those already freed were unmapped by
    // FreePages and are no longer in live_.
    if (a.fixed) munmap(reinterpret_cast<void *>(address), a.size);
  }
  for (const SmramRange &r : smram_) munmap(reinterpret_cast<void *>(r.base), r.size);
}

void Memory::MapSmram(const std::vector<SmramRange> &declared) {
  for (const SmramRange &d : declared) {
    void *at = MapFixed(d.base, d.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    // If the declared address cannot be had, any address will do. smram_ records where the range
    // really lies, so later checks use that base and not the declared one.
    if (at == MAP_FAILED) at = mmap(nullptr, d.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::runtime_error("the host cannot map " + std::to_string(d.size) + " bytes of SMRAM");
    smram_.push_back({reinterpret_cast<uint64_t>(at), d.size});
    // Runs parallel to smram_: the same index gives the bytes already taken from that range.
    smramUsed_.push_back(0);
  }
}

bool Memory::InSmram(uint64_t address, uint64_t size) const {
  auto within = [&](const SmramRange &r) {
    return r.size != 0 && address >= r.base && address - r.base <= r.size && size <= r.size - (address - r.base);
  };
  return std::any_of(smram_.begin(), smram_.end(), within) || within(smramImage_);
}

bool Memory::TouchesSmram(uint64_t address, uint64_t size) const {
  const uint64_t end = size > UINT64_MAX - address ? UINT64_MAX : address + size;
  for (const SmramRange &r : smram_) {
    if (address < r.base + r.size && r.base < end) return true;
  }
  return smramImage_.size != 0 && address < smramImage_.base + smramImage_.size && smramImage_.base < end;
}

void *Memory::TakeSmram(uint64_t size) {
  const uint64_t rounded = (std::max<uint64_t>(size, 1) + 15) & ~uint64_t{15};
  const uint64_t pages = (rounded + EFI_PAGE_SIZE - 1) & ~uint64_t{EFI_PAGE_SIZE - 1};
  for (size_t i = 0; i < smram_.size(); ++i) {
    if (pages > smram_[i].size - smramUsed_[i]) continue;
    smramUsed_[i] += pages;
    return reinterpret_cast<void *>(smram_[i].base + smramUsed_[i] - rounded);
  }
  return nullptr;
}

void *Memory::CarveSmram(uint64_t size, std::string name, bool shared) {
  void *p = TakeSmram(size);
  if (p == nullptr) return nullptr;
  std::memset(p, 0, size);
  smramObjects_.push_back({reinterpret_cast<uint64_t>(p), size, std::move(name), shared});
  return p;
}

std::string Memory::SmramWriteProblem(uint64_t address) const {
  if (!TouchesSmram(address, 1)) return {};
  if (const Allocation *a = Find(address); a != nullptr && a->pool == Pool::Smram) return {};
  if (smramImage_.size != 0 && address - smramImage_.base < smramImage_.size) return {};
  for (const SmramObject &o : smramObjects_) {
    if (address - o.address < o.size) return o.shared ? std::string() : o.name;
  }
  if (const Allocation *a = Freed(address); a != nullptr && a->pool == Pool::Smram) {
    return "SMM pool freed during " + a->freedDuring;
  }
  return "SMRAM the platform reserved, allocated to no module";
}

std::vector<std::pair<uint64_t, uint64_t>> Memory::DriverSmramPages() const {
  std::vector<std::pair<uint64_t, uint64_t>> pages;
  auto add = [&](uint64_t address, uint64_t size) {
    pages.emplace_back(address & ~uint64_t{EFI_PAGE_SIZE - 1},
                       (address + std::max<uint64_t>(size, 1) + EFI_PAGE_SIZE - 1) & ~uint64_t{EFI_PAGE_SIZE - 1});
  };
  for (const auto &[address, a] : live_) {
    if (a.pool == Pool::Smram) add(address, a.size);
  }
  for (const SmramObject &o : smramObjects_) {
    if (o.shared) add(o.address, o.size);
  }
  return pages;
}

EFI_STATUS Memory::AllocatePool(Pool pool, uint32_t type, uint64_t size, void **buffer) {
  if (buffer == nullptr || !ValidPoolType(type)) return EFI_INVALID_PARAMETER;
  // SMRAM pool comes from the platform's SMRAM ranges and is never handed out again, so a
  // stale pointer never meets new data; boot-time pool comes from the arena.
  void *p = pool == Pool::Smram ? TakeSmram(size) : arena_.Place(size, 8, "pool");
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  // Fresh pool holds leftovers on real firmware; never zeroes.
  std::memset(p, 0xAF, size);
  const auto address = reinterpret_cast<uint64_t>(p);
  live_[address] = {address, size, type, false, pool, phase_, ++serial_, false, {}};
  *buffer = p;
  return EFI_SUCCESS;
}

// Explains why a free would be refused; an empty text means it is valid. FreePool decides by this
// same answer.
std::string Memory::FreeProblem(uint64_t address, bool pages, uint64_t pageCount, Pool pool) const {
  const char *what = pages ? "pages" : pool == Pool::Smram ? "SMRAM pool" : "pool";
  // live_ is asked first, so an address that was freed and then handed out again is judged by its
  // present allocation.
  auto it = live_.find(address);
  if (it == live_.end()) {
    auto f = freed_.find(address);
    if (f != freed_.end()) {
      return std::string(what) + " at " + Hex(address) + " already freed (during " + f->second.freedDuring + ")";
    }
    return Hex(address) + " is no " + what + " allocation";
  }
  const Allocation &a = it->second;
  // The pool kind is compared for pool only, since pages are all recorded as Pool::Boot.
  if (a.pages != pages || (!pages && a.pool != pool)) {
    return Hex(address) + " is " + (a.pages ? "pages" : a.pool == Pool::Smram ? "SMRAM pool" : "pool") + ", not " + what;
  }
  if (pages && a.size != pageCount * EFI_PAGE_SIZE) {
    return std::to_string(pageCount) + " page(s) freed at " + Hex(address) + ", which holds " +
           std::to_string(a.size / EFI_PAGE_SIZE);
  }
  return {};
}

EFI_STATUS Memory::FreePool(Pool pool, void *buffer) {
  const auto address = reinterpret_cast<uint64_t>(buffer);
  if (!FreeProblem(address, false, 0, pool).empty()) return EFI_INVALID_PARAMETER;
  auto it = live_.find(address);
  // SMRAM has no counterpart, as TakeSmram only moves forward through its ranges.
  if (pool == Pool::Boot) arena_.Release(address);
  it->second.freedDuring = phase_;
  freed_[address] = std::move(it->second);
  live_.erase(it);
  freeOrder_.push_back(address);
  return EFI_SUCCESS;
}

EFI_STATUS Memory::AllocatePages(uint32_t allocateType, uint32_t type, uint64_t pages, uint64_t *address) {
  if (address == nullptr || !ValidPoolType(type)) return EFI_INVALID_PARAMETER;
  if (allocateType > AllocateAddress) return EFI_INVALID_PARAMETER;
  const uint64_t size = pages * EFI_PAGE_SIZE;
  void *p = nullptr;
  bool fixed = false;
  if (allocateType == AllocateAddress) {
    if (arena_.Contains(*address)) return EFI_NOT_FOUND;
    p = MapFixed(*address, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    if (p == MAP_FAILED) return EFI_NOT_FOUND;
    fixed = true;
  } else {
    // The arena hands out rising addresses: if this block ends above the limit, so would any.
    p = arena_.PlacePages(pages, "pages");
    if (p == nullptr) return EFI_OUT_OF_RESOURCES;
    if (allocateType == AllocateMaxAddress && reinterpret_cast<uint64_t>(p) + size - 1 > *address) {
      arena_.Release(reinterpret_cast<uint64_t>(p));
      return EFI_OUT_OF_RESOURCES;
    }
  }
  std::memset(p, 0xAF, size);
  const auto a = reinterpret_cast<uint64_t>(p);
  live_[a] = {a, size, type, true, Pool::Boot, phase_, ++serial_, fixed, {}};
  *address = a;
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePages(uint64_t address, uint64_t pages) {
  auto it = live_.find(address);
  if (it == live_.end() || !it->second.pages) return EFI_NOT_FOUND;
  // A block is freed whole or not at all; giving back 1 page of 3 is refused.
  if (it->second.size != pages * EFI_PAGE_SIZE) return EFI_INVALID_PARAMETER;
  if (it->second.fixed) {
    munmap(reinterpret_cast<void *>(address), it->second.size);
  } else {
    arena_.Release(address);
  }
  it->second.freedDuring = phase_;
  freed_[address] = std::move(it->second);
  live_.erase(it);
  freeOrder_.push_back(address);
  return EFI_SUCCESS;
}

std::vector<Allocation> Memory::ReclaimBootServicesMemory() {
  std::vector<Allocation> taken;
  for (const auto &[address, a] : live_) {
    // SMRAM is left alone whatever its memory type.
    if (a.pool == Pool::Smram || (a.memoryType != EfiBootServicesCode && a.memoryType != EfiBootServicesData)) continue;
    std::memset(reinterpret_cast<void *>(address), kReclaimedPoison, a.size);
    // Copied, not moved: the record stays in live_, so Find still reports the block after its
    // contents are overwritten.
    taken.push_back(a);
  }
  reclaimed_.insert(reclaimed_.end(), taken.begin(), taken.end());
  return taken;
}

const Allocation *Memory::InReclaimed(uint64_t address) const {
  for (const Allocation &a : reclaimed_) {
    // An empty block counts as one byte, as in Holding.
    if (address >= a.address && address - a.address < std::max<uint64_t>(a.size, 1)) return &a;
  }
  return nullptr;
}

const Allocation *Memory::Find(uint64_t address) const { return Holding(live_, address); }
const Allocation *Memory::Freed(uint64_t address) const { return Holding(freed_, address); }

bool Memory::EverHeld(uint64_t address) const { return Find(address) != nullptr || Freed(address) != nullptr; }

}  // namespace sim
