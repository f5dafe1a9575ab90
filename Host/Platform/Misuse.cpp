#include "Host/Platform/Misuse.h"

namespace sim {

const char *MisuseKindName(MisuseKind kind) {
  switch (kind) {
    case MisuseKind::Firmware: return "firmware";
    case MisuseKind::Device: return "device";
    case MisuseKind::Peer: return "peer";
  }
  return "?";
}

}  // namespace sim
