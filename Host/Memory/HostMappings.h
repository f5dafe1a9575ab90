// Host memory mapped at the addresses a platform's memory has. A fixed mapping must
// land exactly there or not at all, and a mapping one platform hands on to the next
// of the process (the flash image, which nobody writes) must never stand in the way
// of anything: the next platform sees the same free addresses as a new process.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// mmap at exactly base, after unmapping a kept mapping that overlaps it; MAP_FAILED
// when something else holds the address.
void *MapFixed(uint64_t base, uint64_t size, int prot, int flags, int fd = -1, int64_t offset = 0);
// The mapping stays for the next platform, known by what it holds (one at a time: the
// one kept before is unmapped).
void KeepMapping(void *at, uint64_t size, std::string holds);
// The kept mapping at base of size holding that, now the caller's; null if none.
void *TakeKeptMapping(uint64_t base, uint64_t size, const std::string &holds);

}  // namespace sim
