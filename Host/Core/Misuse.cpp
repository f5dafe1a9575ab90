#include "Host/Core/Misuse.h"

#include <array>

namespace sim {
namespace {

// A misuse that follows from the driver's design, matched by kind and by the start of
// its text. Each row says why it is allowed; a check is never weakened instead.
struct ByDesign {
  MisuseKind kind;
  const char *textStart;
  const char *reason;
};
constexpr std::array<ByDesign, 0> kByDesign{};

}  // namespace

const char *MisuseKindName(MisuseKind kind) {
  switch (kind) {
    case MisuseKind::Firmware: return "firmware";
    case MisuseKind::Device: return "device";
    case MisuseKind::Peer: return "peer";
  }
  return "?";
}

const char *AllowedByDesign(MisuseKind kind, const std::string &text) {
  for (const ByDesign &b : kByDesign) {
    if (b.kind == kind && text.rfind(b.textStart, 0) == 0) return b.reason;
  }
  return nullptr;
}

}  // namespace sim
