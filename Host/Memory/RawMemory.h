// Reads and copies of memory the simulator does not own the layout of: a driver
// image's writable segments, which under AddressSanitizer hold poisoned redzones
// between the driver's globals. These accesses are deliberately uninstrumented, and
// volatile, so the compiler cannot turn them into an intercepted memcpy.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__clang__) || defined(__GNUC__)
#define SIM_NO_ASAN __attribute__((no_sanitize("address"), noinline))
#else
#define SIM_NO_ASAN
#endif

namespace sim {

SIM_NO_ASAN inline void RawCopy(void *destination, const void *source, size_t size) {
  auto *d = static_cast<volatile uint8_t *>(destination);
  const auto *s = static_cast<const volatile uint8_t *>(source);
  size_t i = 0;
  if ((reinterpret_cast<uintptr_t>(d) & 7) == 0 && (reinterpret_cast<uintptr_t>(s) & 7) == 0) {
    auto *dw = reinterpret_cast<volatile uint64_t *>(d);
    const auto *sw = reinterpret_cast<const volatile uint64_t *>(s);
    for (; i + 8 <= size; i += 8) dw[i / 8] = sw[i / 8];
  }
  for (; i < size; ++i) d[i] = s[i];
}

// One aligned 64-bit word.
SIM_NO_ASAN inline uint64_t RawLoad64(uint64_t address) {
  return *reinterpret_cast<const volatile uint64_t *>(address);
}

}  // namespace sim
