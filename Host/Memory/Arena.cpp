#include "Host/Memory/Arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "Host/Memory/HostMappings.h"
#include "Host/Report/Status.h"

namespace sim {
namespace {

constexpr uint64_t kSlotSize = 0x10000000;
constexpr uint64_t kFirstSlot = 0x10000000;
constexpr uint64_t kSlotsEnd = 0x7FFF0000;
// With guard regions a range is opened to the kernel a megabyte at a time: markers for
// all 256 MiB at once would cost milliseconds.
constexpr uint64_t kChunk = 0x100000;
// A range is left to the next platform only with this many open pages or fewer.
constexpr uint64_t kKeptPagesLimit = 4096;

constexpr int kGuardInstall = 102, kGuardRemove = 103;  // madvise advice, Linux 6.13

uint64_t PagesFor(uint64_t bytes) { return (bytes + kPage - 1) / kPage; }

bool GuardRegions() {
  static const bool has = [] {
    void *p = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    const bool ok = madvise(p, kPage, kGuardInstall) == 0;
    munmap(p, kPage);
    return ok;
  }();
  return has;
}

// The first slot as the platform before ended with it, and the pages it left open.
// Only that slot is handed on: any other is unmapped, so that every address outside
// the arena is as free as in a new process.
struct KeptRange {
  MappedRange range;
  uint64_t frontier;
  std::vector<std::pair<uint64_t, uint64_t>> open;
};
std::optional<KeptRange> gKept;

}  // namespace

Arena::Arena() : guardRegions_(GuardRegions()) {
  if (!Reserve(kSlotSize)) throw std::runtime_error("the host cannot reserve the platform's memory arena");
}

MappedRange Arena::Span() { return {kFirstSlot, kSlotsEnd - kFirstSlot, "the platform's RAM"}; }

// Slots of 256 MiB from 256 MiB up to 2 GiB, the first free run of them taken, so a
// lone platform always gets the same addresses. Below 2 GiB is application memory
// under AddressSanitizer too.
bool Arena::Reserve(uint64_t bytes) {
  Seal();
  const uint64_t size = (bytes + kSlotSize - 1) / kSlotSize * kSlotSize;
  if (gKept && (!ranges_.empty() || gKept->range.size != size)) {
    munmap(reinterpret_cast<void *>(gKept->range.base), gKept->range.size);
    gKept.reset();
  }
  if (gKept) {
    ranges_.push_back(gKept->range);
    frontiers_.push_back(gKept->frontier);
    for (const auto &[start, end] : gKept->open) stale_.push_back({start, end});
    next_ = gKept->range.base, end_ = next_ + size;
    gKept.reset();
    return true;
  }
  for (uint64_t at = kFirstSlot; at + size <= kSlotsEnd; at += kSlotSize) {
    if (MapFixed(at, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE) != MAP_FAILED) {
      ranges_.push_back({at, size, "the platform arena"});
      frontiers_.push_back(at);
      next_ = at, end_ = at + size;
      return true;
    }
  }
  if (!ranges_.empty()) return false;
  void *p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) return false;
  ranges_.push_back({reinterpret_cast<uint64_t>(p), size, "the platform arena"});
  frontiers_.push_back(reinterpret_cast<uint64_t>(p));
  next_ = reinterpret_cast<uint64_t>(p), end_ = next_ + size;
  return true;
}

Arena::~Arena() {
  for (size_t i = 0; i < ranges_.size(); ++i) {
    const MappedRange &r = ranges_[i];
    const bool handOn = i == 0 && r.base == kFirstSlot && !gKept && guardRegions_;
    KeptRange kept{r, frontiers_[i], {}};
    uint64_t pages = 0;
    auto open = [&](uint64_t start, uint64_t end) {
      if (start - r.base < r.size) kept.open.emplace_back(start, end), pages += (end - start) / kPage;
    };
    if (handOn) {
      ForEachLive(open);
      for (const Run &s : stale_) open(s.start, s.end);
    }
    if (handOn && pages <= kKeptPagesLimit) {
      // A wall left raised must not outlive the platform; guard markers stay.
      mprotect(reinterpret_cast<void *>(r.base), kept.frontier - r.base, PROT_READ | PROT_WRITE);
      std::sort(kept.open.begin(), kept.open.end());
      gKept = std::move(kept);
    } else {
      munmap(reinterpret_cast<void *>(r.base), r.size);
    }
  }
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
  if (!Reuse(pagesStart, end) && !Open(pagesStart, end)) return nullptr;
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
  Close(obj.pagesStart, obj.pagesEnd);
  if (onRelease) onRelease(obj.pagesStart, obj.pagesEnd);
  return true;
}

// The pages the platform before left open at an object's place are its own when they are
// exactly its pages (they hold what that platform wrote: zeroed); anything else it left
// open from here on is closed.
bool Arena::Reuse(uint64_t start, uint64_t end) {
  if (stale_.empty() || stale_.front().start > end) return false;
  if (stale_.front().start == start && stale_.front().end == end) {
    stale_.pop_front();
    std::memset(reinterpret_cast<void *>(start), 0, end - start);
    return true;
  }
  Seal();
  return false;
}

void Arena::Seal() {
  // Every live object lies below next_, every page left open above it.
  if (!stale_.empty()) Close(stale_.front().start, stale_.back().end);
  stale_.clear();
}

// [start, end) was inaccessible and becomes readable and writable, zeroed.
bool Arena::Open(uint64_t start, uint64_t end) {
  auto at = [](uint64_t a) { return reinterpret_cast<void *>(a); };
  if (!guardRegions_) return mprotect(at(start), end - start, PROT_READ | PROT_WRITE) == 0;
  uint64_t &frontier = frontiers_.back();
  if (end > frontier) {
    const uint64_t grown = std::min((end + kChunk - 1) & ~(kChunk - 1), end_);
    if (mprotect(at(frontier), grown - frontier, PROT_READ | PROT_WRITE) != 0) return false;
    if (frontier < start) madvise(at(frontier), start - frontier, kGuardInstall);
    if (end < grown) madvise(at(end), grown - end, kGuardInstall);
    if (start < frontier) madvise(at(start), frontier - start, kGuardRemove);
    frontier = grown;
    return true;
  }
  return madvise(at(start), end - start, kGuardRemove) == 0;
}

// [start, end) becomes inaccessible and gives its memory back.
void Arena::Close(uint64_t start, uint64_t end) {
  void *at = reinterpret_cast<void *>(start);
  if (guardRegions_) {
    madvise(at, end - start, kGuardInstall);
    return;
  }
  madvise(at, end - start, MADV_DONTNEED);
  mprotect(at, end - start, PROT_NONE);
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
