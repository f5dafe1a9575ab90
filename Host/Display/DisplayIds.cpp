#include "Host/Display/DisplayIds.h"

#include "Host/Report/Status.h"

namespace sim {

std::string DisplayIdName(uint32_t id) {
  if (id == 0) return "none";
  if ((id & 0xFFFFF0F0U) == 0x80010000U) {
    const unsigned index = id & 0xF;
    switch ((id >> 8) & 0xF) {
      case 4:
        return "internal panel " + std::to_string(index);
      case 3:
        return "external digital " + std::to_string(index);
      case 1:
        return "CRT " + std::to_string(index);
      default:
        break;
    }
  }
  return Hex(id, 8);
}

}  // namespace sim
