#include "Memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace sim {
namespace {

bool ValidPoolType(uint32_t type) {
  return type < EfiMaxMemoryType && type != EfiConventionalMemory && type != EfiPersistentMemory;
}

}  // namespace

Memory::~Memory() {
  for (auto &[address, a] : live_) {
    if (a.pages) {
      munmap(reinterpret_cast<void *>(address), a.size);
    } else {
      std::free(reinterpret_cast<void *>(address));
    }
  }
}

EFI_STATUS Memory::AllocatePool(Pool pool, uint32_t type, uint64_t size, void **buffer) {
  if (buffer == nullptr || !ValidPoolType(type)) return EFI_INVALID_PARAMETER;
  // A zero-size pool allocation still gives a distinct buffer, as firmware does.
  void *p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  // Fresh pool holds leftovers on real firmware; never zeroes.
  std::memset(p, 0xAF, size);
  const auto address = reinterpret_cast<uint64_t>(p);
  live_[address] = {address, size, type, false, pool, phase_, ++serial_};
  history_.emplace_back(address, size == 0 ? 1 : size);
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePool(Pool pool, void *buffer) {
  auto it = live_.find(reinterpret_cast<uint64_t>(buffer));
  if (it == live_.end() || it->second.pages || it->second.pool != pool) return EFI_INVALID_PARAMETER;
  std::free(buffer);
  live_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS Memory::AllocatePages(uint32_t allocateType, uint32_t type, uint64_t pages, uint64_t *address) {
  if (address == nullptr || type >= EfiMaxMemoryType || type == EfiConventionalMemory) return EFI_INVALID_PARAMETER;
  if (allocateType > AllocateAddress) return EFI_INVALID_PARAMETER;
  const uint64_t size = pages * EFI_PAGE_SIZE;
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  void *hint = nullptr;
  if (allocateType == AllocateMaxAddress && *address < 0xFFFFFFFFFFFFULL) {
    if (*address < 0x7FFFFFFF) return EFI_OUT_OF_RESOURCES;  // the host gives low memory below 2 GiB only
    flags |= MAP_32BIT;
  } else if (allocateType == AllocateAddress) {
    hint = reinterpret_cast<void *>(*address);
    flags |= MAP_FIXED_NOREPLACE;
  }
  void *p = mmap(hint, size, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED) return allocateType == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  std::memset(p, 0xAF, size);
  const auto a = reinterpret_cast<uint64_t>(p);
  live_[a] = {a, size, type, true, Pool::Boot, phase_, ++serial_};
  history_.emplace_back(a, size);
  *address = a;
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePages(uint64_t address, uint64_t pages) {
  auto it = live_.find(address);
  if (it == live_.end() || !it->second.pages || it->second.size != pages * EFI_PAGE_SIZE) return EFI_NOT_FOUND;
  munmap(reinterpret_cast<void *>(address), it->second.size);
  live_.erase(it);
  return EFI_SUCCESS;
}

bool Memory::EverHeld(uint64_t address) const {
  for (const auto &[start, size] : history_) {
    if (address >= start && address - start < size) return true;
  }
  return false;
}

const Allocation *Memory::Find(uint64_t address) const {
  auto it = live_.upper_bound(address);
  if (it == live_.begin()) return nullptr;
  --it;
  const Allocation &a = it->second;
  return (address >= a.address && address < a.address + (a.size == 0 ? 1 : a.size)) ? &a : nullptr;
}

}  // namespace sim
