#include "Host/Firmware/MemoryMap.h"

#include <iterator>
#include <map>


namespace sim {
namespace {

constexpr uint64_t kMemoryWb = 0xF;  // EFI_MEMORY_UC | WC | WT | WB
constexpr uint64_t kMemoryUc = 0x1;
constexpr uint64_t kMemoryRuntime = 0x8000000000000000ULL;
constexpr uint32_t kUnlisted = UINT32_MAX;

// Page-granular types by address: each span painted over what was there before.
class Painting {
 public:
  Painting() { edges_[0] = kUnlisted; }
  void Paint(uint64_t start, uint64_t size, uint32_t type) {
    if (size == 0) return;
    const uint64_t from = start & ~(kPage - 1);
    const uint64_t end = (start + size + kPage - 1) & ~(kPage - 1);
    const uint32_t after = TypeAt(end);
    edges_.erase(edges_.lower_bound(from), edges_.lower_bound(end));
    edges_[from] = type;
    if (edges_.find(end) == edges_.end()) edges_[end] = after;
  }
  std::vector<EFI_MEMORY_DESCRIPTOR> Descriptors() const {
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    for (auto it = edges_.begin(); it != edges_.end(); ++it) {
      const auto next = std::next(it);
      if (it->second == kUnlisted || next == edges_.end()) continue;
      const uint32_t type = it->second;
      if (!out.empty() && out.back().Type == type &&
          out.back().PhysicalStart + out.back().NumberOfPages * kPage == it->first) {
        out.back().NumberOfPages += (next->first - it->first) / kPage;
        continue;
      }
      EFI_MEMORY_DESCRIPTOR d{};
      d.Type = type;
      d.PhysicalStart = it->first;
      d.NumberOfPages = (next->first - it->first) / kPage;
      const bool io = type == EfiMemoryMappedIO || type == EfiMemoryMappedIOPortSpace;
      const bool runtime = type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData;
      d.Attribute = (io ? kMemoryUc : kMemoryWb) | (runtime ? kMemoryRuntime : 0);
      out.push_back(d);
    }
    return out;
  }

 private:
  uint32_t TypeAt(uint64_t address) const { return std::prev(edges_.upper_bound(address))->second; }
  std::map<uint64_t, uint32_t> edges_;  // each span's first page, and its type up to the next
};

}  // namespace

std::vector<EFI_MEMORY_DESCRIPTOR> BuildMemoryMap(const Memory &memory, const MemoryMapLayout &layout) {
  Painting map;
  // RAM the platform has not handed out yet is free; the arena grows into it.
  const MappedRange ram = Arena::Span();
  map.Paint(ram.base, ram.size, EfiConventionalMemory);
  for (const MappedRange &r : layout.arena) map.Paint(r.base, r.size, EfiBootServicesData);
  if (layout.driverSize != 0) map.Paint(layout.driverBase, layout.driverSize, EfiBootServicesCode);
  for (const MappedRange &r : layout.mmio) map.Paint(r.base, r.size, EfiMemoryMappedIO);
  for (const auto &[address, a] : memory.Live()) {
    if (a.pool == Pool::Boot) map.Paint(address, a.size, a.memoryType);
  }
  for (const SmramRange &r : memory.Smram()) map.Paint(r.base, r.size, EfiReservedMemoryType);
  return map.Descriptors();
}

uint64_t MemoryMapKey(const Memory &memory) { return memory.TotalAllocations() + memory.FreeOrder().size(); }

}  // namespace sim
