#include "Host/Firmware/Services.h"

#include <unordered_map>

namespace sim {
namespace {

consteval bool NamesAreUnique() {
  for (size_t i = 0; i < std::size(kServices); ++i) {
    for (size_t j = i + 1; j < std::size(kServices); ++j) {
      if (std::string_view(kServices[i].name) == kServices[j].name) return false;
    }
  }
  return true;
}
static_assert(NamesAreUnique(), "two rows of kServices give the same name: the trace could not tell them apart");

}  // namespace

const Service *FindService(std::string_view name) {
  static const std::unordered_map<std::string_view, const Service *> kByName = [] {
    std::unordered_map<std::string_view, const Service *> m;
    for (const Service &s : kServices) m.emplace(s.name, &s);
    return m;
  }();
  const auto it = kByName.find(name);
  return it == kByName.end() ? nullptr : it->second;
}

}  // namespace sim
