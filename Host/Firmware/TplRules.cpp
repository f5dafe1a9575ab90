// A call above the highest TPL its row allows is flagged as a debug firmware would.
#include "Host/Report/Status.h"
#include "Service.h"

namespace sim {

void CheckTpl(const Service &service) {
  if (!service.highestTpl) return;
  const EFI_TPL current = P().events.Current();
  if (current > *service.highestTpl) {
    P().Flag(MisuseId::TplTooHigh, {.service = service.name},
             std::string(service.name) + " called at TPL " + std::to_string(current) +
                 ", above the highest it allows, " + std::to_string(*service.highestTpl));
  }
}

}  // namespace sim
