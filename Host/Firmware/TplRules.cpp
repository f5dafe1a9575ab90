// A call above the highest TPL its row allows is flagged as a debug firmware would, when
// the driver raised the level there itself. A level the platform handed the image entry
// is the platform's doing: noted once, never charged. A notification's level is the one
// the driver chose when it created the event, so it answers for that one.
#include "Host/Report/Status.h"
#include "Service.h"

namespace sim {

void CheckTpl(const Service &service) {
  if (!service.highestTpl) return;
  Events &events = P().events;
  const EFI_TPL current = events.Current();
  if (current <= *service.highestTpl) return;
  if (!events.InNotification() && current <= events.Given()) {
    if (!events.givenTooHigh) {
      events.givenTooHigh = Events::GivenTooHigh{events.Given(), service.name, *service.highestTpl,
                                                 P().phases.empty() ? std::string() : P().phases.back()};
    }
    return;
  }
  P().Flag(MisuseId::TplTooHigh, {.service = service.name},
           std::string(service.name) + " called at TPL " + std::to_string(current) +
               ", above the highest it allows, " + std::to_string(*service.highestTpl));
}

}  // namespace sim
