#include "Host/Emulator/Reach.h"

#include "Host/Platform/Platform.h"

namespace sim {

std::optional<std::pair<uint64_t, uint64_t>> FindReachable(const Platform &p, uint64_t address, uint64_t size) {
  auto in = [&](uint64_t start, uint64_t length) {
    return start != 0 && address >= start && size <= length && address - start <= length - size;
  };
  std::optional<std::pair<uint64_t, uint64_t>> found;
  auto check = [&](uint64_t start, uint64_t length) {
    if (!found && in(start, length)) found = std::make_pair(start, length);
    return found.has_value();
  };
  if (const Allocation *a = p.memory.Find(address); a != nullptr && check(a->address, a->size)) return found;
  for (const auto &[start, length] : p.Objects()) {
    if (check(start, length)) return found;
  }
  for (const PcdEntry &e : p.pcd.All()) {
    if (e.kind == PcdKind::Ptr && check(reinterpret_cast<uint64_t>(e.bytes.data()), e.bytes.size())) return found;
  }
  if (const auto [start, length] = p.hobs.Span(); check(start, length)) return found;
  for (const auto &[start, length] : p.walls.callArguments) {
    if (check(start, length)) return found;
  }
  return found;
}

}  // namespace sim
