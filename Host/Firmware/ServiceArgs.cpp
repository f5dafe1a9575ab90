// The arguments of a service call as the trace shows them.
#include "Host/Report/GuidNames.h"
#include "Host/Firmware/Service.h"

namespace sim {

std::string ArgGuid(const EFI_GUID *guid) { return guid == nullptr ? "NULL" : GuidName(*guid); }

// At most 64 characters: the driver's names are short, a runaway one is cut.
std::string ArgName(const CHAR16 *name) {
  if (name == nullptr) return "NULL";
  std::string out = "\"";
  size_t i = 0;
  for (; i < 64 && name[i] != 0; ++i) out += name[i] >= 0x20 && name[i] < 0x7F ? static_cast<char>(name[i]) : '?';
  return out + (i == 64 && name[i] != 0 ? "...\"" : "\"");
}

}  // namespace sim
