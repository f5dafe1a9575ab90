#include "Host/Memory/HostCode.h"

#include <link.h>

#include <utility>
#include <vector>

namespace sim {
namespace {

struct HostText {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  HostText() {
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
          if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 0;  // the executable only
          auto *self = static_cast<HostText *>(data);
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr) &ph = info->dlpi_phdr[i];
            if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
              self->ranges.emplace_back(info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
            }
          }
          return 1;
        },
        this);
  }
};

}  // namespace

bool InSimulatorCode(uint64_t address) {
  static const HostText text;
  for (const auto &[lo, hi] : text.ranges) {
    if (address >= lo && address < hi) return true;
  }
  return false;
}

}  // namespace sim
