// PcdDisplayPolicyOverride as the image's own behaviour shows it to the platform: under
// the override the driver reads the display status byte each time it fills the display
// list; without it, it fills the list from the connector table and never reads the byte.
#include "Host/Display/State.h"
#include "Host/Platform/Areas.h"
#include "Host/Platform/Platform.h"

namespace sim {

std::optional<bool> DisplayPolicySeen(const Platform &p) {
  const DisplayState &d = p.Part<DisplayState>();
  if (!d.displayStatusReads.empty()) return true;
  for (const QueryRecord &q : d.queries) {
    if (q.called && q.instance == 0 && q.status == 0 && !q.blockBytes.empty()) return false;
  }
  return std::nullopt;  // no display list was filled: nothing showed it
}

}  // namespace sim
