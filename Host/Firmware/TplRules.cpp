// A call above the highest TPL its row allows is flagged as a debug firmware would,
// unless the platform started the image at that TPL: then it is the platform's, noted
// once.
#include "Host/Report/Status.h"
#include "Service.h"

namespace sim {

void CheckTpl(const Service &service) {
  if (!service.highestTpl) return;
  const EFI_TPL current = P().events.Current();
  if (current <= *service.highestTpl) return;
  if (current <= P().events.Given()) {
    return P().NoteOnce("the platform started the image at TPL " + std::to_string(P().events.Given()) +
                        ", above what the services it calls allow; calls at that TPL are not the driver's");
  }
  P().Flag(MisuseId::TplTooHigh, {.service = service.name},
           std::string(service.name) + " called at TPL " + std::to_string(current) + ", above the highest it allows, " +
               std::to_string(*service.highestTpl));
}

}  // namespace sim
