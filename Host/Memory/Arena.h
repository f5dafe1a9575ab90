// The memory the platform hands things out from: pool, pages, the tables, protocol
// structures and peers' blocks. It sits at the same addresses on every run, so two
// runs can be compared address for address, and it lies below 2 GiB, so memory asked
// for below 4 GiB is there. It starts as one 256 MiB range and takes another when a
// boot has used that up (freed memory is never handed out again). Every object ends
// exactly at an inaccessible guard page, and a freed object stays inaccessible: a read
// or write one byte past an object, or into a freed one, faults, and Describe names the
// object.
//
// Where the kernel has guard regions (Linux 6.13), a range is one mapping whose closed
// pages carry guard markers, and a platform that ends leaves its first range, with the
// pages of the objects still live, to the next platform of the process: one that places
// the same objects finds them open and zeroes them instead of asking the kernel again,
// and Seal closes what it has not placed before any driver code runs. Elsewhere every
// object's pages are a mapping of their own and every platform maps its range anew.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim {

// The host's page: what its protection can tell apart, so what guard pages, the walls
// and the emulator's mappings are made of.
inline constexpr uint64_t kPage = 4096;

struct MappedRange {
  uint64_t base, size;
  std::string name;
};

class Arena {
 public:
  Arena();
  ~Arena();
  Arena(const Arena &) = delete;
  Arena &operator=(const Arena &) = delete;

  // size bytes, aligned to align (a power of two), ending as close to the guard page as
  // the alignment lets; null when the arena is full.
  void *Place(uint64_t size, uint64_t align, std::string what);
  // Whole pages, the last followed by the guard page.
  void *PlacePages(uint64_t pages, std::string what);
  // The object starting at address becomes inaccessible; false if there is none live.
  bool Release(uint64_t address);
  // Closes the pages the platform before left open that this one has not placed: from
  // now on only this platform's objects are reachable.
  void Seal();
  // Hears the pages [start, end) of each object released, once they are inaccessible.
  std::function<void(uint64_t start, uint64_t end)> onRelease;

  // The ranges reserved so far, the first at Base().
  const std::vector<MappedRange> &Ranges() const { return ranges_; }
  // Where the arena may reserve ranges later: the platform's RAM, as a memory map that a
  // driver reads early must already show it.
  static MappedRange Span();
  uint64_t Base() const { return ranges_.front().base; }
  bool Contains(uint64_t address) const;
  // The object an address lies in, or just past, or that was freed there; empty if none.
  std::string Describe(uint64_t address) const;
  // Calls f(first page, end of the last page) for every object not freed.
  template <typename F>
  void ForEachLive(F &&f) const {
    for (const auto &[start, o] : objects_) {
      if (!o.freed) f(o.pagesStart, o.pagesEnd);
    }
  }
  // True when address lies in an object freed before.
  bool InFreed(uint64_t address) const;
  // Calls f(start, end) for spans that may be made read-only and back without opening
  // a closed page: with guard regions each range's mapped part (a guard marker closes
  // its page under any protection), else every live object's pages.
  template <typename F>
  void ForEachProtectable(F &&f) const {
    if (!guardRegions_) return ForEachLive(f);
    for (size_t i = 0; i < ranges_.size(); ++i) {
      if (frontiers_[i] > ranges_[i].base) f(ranges_[i].base, frontiers_[i]);
    }
  }

 private:
  struct Object {
    uint64_t start, size;
    uint64_t pagesStart, pagesEnd;  // the accessible pages before the guard
    std::string what;
    bool freed;
  };
  struct Run {
    uint64_t start, end;
  };
  const Object *Near(uint64_t address) const;
  bool Reserve(uint64_t bytes);  // a new range of at least bytes, objects placed from its start
  bool Reuse(uint64_t start, uint64_t end);
  bool Open(uint64_t start, uint64_t end);
  void Close(uint64_t start, uint64_t end);
  std::vector<MappedRange> ranges_;
  std::vector<uint64_t> frontiers_;  // per range: with guard regions, mapped below it, PROT_NONE above
  uint64_t next_ = 0, end_ = 0;  // the free part of the newest range
  std::deque<Run> stale_;  // pages of the newest range left open by the platform before, by address
  bool guardRegions_;
  std::map<uint64_t, Object> objects_;  // by pagesStart
};

}  // namespace sim
