#include "Host/Core/Arena.h"

#include <sys/mman.h>

#include <stdexcept>

#include "Host/Core/Status.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace sim {
namespace {

constexpr uint64_t kSlotSize = 0x10000000;
constexpr uint64_t kFirstSlot = 0x10000000;
constexpr uint64_t kSlotsEnd = 0x7FFF0000;

uint64_t PagesFor(uint64_t bytes) { return (bytes + kPage - 1) / kPage; }

}  // namespace

Arena::Arena() {
  if (!Reserve(kSlotSize)) throw std::runtime_error("the host cannot reserve the platform's memory arena");
}

// Slots of 256 MiB from 256 MiB up to 2 GiB, the first free run of them taken, so a
// lone platform always gets the same addresses. Below 2 GiB is application memory
// under AddressSanitizer too.
bool Arena::Reserve(uint64_t bytes) {
  const uint64_t size = (bytes + kSlotSize - 1) / kSlotSize * kSlotSize;
  for (uint64_t at = kFirstSlot; at + size <= kSlotsEnd; at += kSlotSize) {
    void *p = mmap(reinterpret_cast<void *>(at), size, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == reinterpret_cast<void *>(at)) {
      ranges_.push_back({at, size, "the platform arena"});
      next_ = at, end_ = at + size;
      return true;
    }
    if (p != MAP_FAILED) munmap(p, size);
  }
  if (!ranges_.empty()) return false;
  void *p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) return false;
  ranges_.push_back({reinterpret_cast<uint64_t>(p), size, "the platform arena"});
  next_ = reinterpret_cast<uint64_t>(p), end_ = next_ + size;
  return true;
}

Arena::~Arena() {
  for (const MappedRange &r : ranges_) munmap(reinterpret_cast<void *>(r.base), r.size);
}

bool Arena::Contains(uint64_t address) const {
  for (const MappedRange &r : ranges_) {
    if (address >= r.base && address - r.base < r.size) return true;
  }
  return false;
}

void *Arena::PlacePages(uint64_t pages, std::string what) {
  return Place(pages * kPage, kPage, std::move(what));
}

void *Arena::Place(uint64_t size, uint64_t align, std::string what) {
  const uint64_t pages = PagesFor(size == 0 ? 1 : size);
  if (pages + 1 > (end_ - next_) / kPage && !Reserve((pages + 1) * kPage)) return nullptr;
  const uint64_t pagesStart = next_;
  const uint64_t end = pagesStart + pages * kPage;
  if (mprotect(reinterpret_cast<void *>(pagesStart), pages * kPage, PROT_READ | PROT_WRITE) != 0) return nullptr;
  next_ += (pages + 1) * kPage;  // the page after stays inaccessible: the guard
  const uint64_t start = (end - size) & ~(align - 1);
  objects_[pagesStart] = {start, size, pagesStart, end, std::move(what), false};
  return reinterpret_cast<void *>(start);
}

bool Arena::Release(uint64_t address) {
  const Object *o = Near(address);
  if (o == nullptr || o->freed || o->start != address) return false;
  Object &obj = objects_.at(o->pagesStart);
  obj.freed = true;
  const uint64_t bytes = obj.pagesEnd - obj.pagesStart;
  madvise(reinterpret_cast<void *>(obj.pagesStart), bytes, MADV_DONTNEED);
  mprotect(reinterpret_cast<void *>(obj.pagesStart), bytes, PROT_NONE);
  if (onRelease) onRelease(obj.pagesStart, obj.pagesEnd);
  return true;
}

const Arena::Object *Arena::Near(uint64_t address) const {
  auto it = objects_.upper_bound(address);
  if (it == objects_.begin()) return nullptr;
  --it;
  // An object owns its pages and the guard page after them.
  return address < it->second.pagesEnd + kPage ? &it->second : nullptr;
}

bool Arena::InFreed(uint64_t address) const {
  const Object *o = Near(address);
  return o != nullptr && o->freed && address < o->pagesEnd;
}

std::string Arena::Describe(uint64_t address) const {
  const Object *o = Near(address);
  if (o == nullptr) return {};
  const std::string object = o->what + " at " + Hex(o->start) + " (" + std::to_string(o->size) + " bytes)";
  if (o->freed && address < o->pagesEnd) return "inside " + object + ", which was freed";
  const uint64_t end = o->start + o->size;
  if (address >= end) return std::to_string(address - end + 1) + " byte(s) past the end of " + object;
  if (address < o->start) return std::to_string(o->start - address) + " byte(s) before " + object;
  return "inside " + object;
}

}  // namespace sim
