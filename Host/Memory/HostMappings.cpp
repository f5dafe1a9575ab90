#include "Host/Memory/HostMappings.h"

#include <sys/mman.h>

#include <optional>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace sim {
namespace {

struct Kept {
  void *at;
  uint64_t size;
  std::string holds;
};
std::optional<Kept> gKept;

void DropKept() {
  if (gKept) munmap(gKept->at, gKept->size);
  gKept.reset();
}

}  // namespace

void *MapFixed(uint64_t base, uint64_t size, int prot, int flags, int fd, int64_t offset) {
  if (gKept) {
    const auto kept = reinterpret_cast<uint64_t>(gKept->at);
    if (base < kept + gKept->size && kept < base + size) DropKept();
  }
  void *want = reinterpret_cast<void *>(base);
  void *at = mmap(want, size, prot, flags | MAP_FIXED_NOREPLACE, fd, offset);
  if (at != MAP_FAILED && at != want) {
    munmap(at, size);  // a kernel without MAP_FIXED_NOREPLACE took it as a hint
    return MAP_FAILED;
  }
  return at;
}

void KeepMapping(void *at, uint64_t size, std::string holds) {
  DropKept();
  gKept = Kept{at, size, std::move(holds)};
}

void *TakeKeptMapping(uint64_t base, uint64_t size, const std::string &holds) {
  if (!gKept || gKept->at != reinterpret_cast<void *>(base) || gKept->size != size || gKept->holds != holds) {
    return nullptr;
  }
  void *at = gKept->at;
  gKept.reset();
  return at;
}

}  // namespace sim
