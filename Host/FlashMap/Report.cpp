// The report's flash section: where the flash image sits, the map as the platform holds
// it, and what the platform saw the driver do with it.
#include "Host/Platform/Areas.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "Host/Report/Report.h"
#include "Host/Report/Status.h"
#include "Host/FlashMap/FlashImage.h"
#include "Host/Report/MapView.h"
#include "Guid/EventGroup.h"
#include "Library/FlashMapLib.h"

namespace sim {
namespace {

// The map at the PCD's address as the platform holds it: its entries as written, with no
// judgement of which lookup would find what (the driver's results are its own globals).
struct PlatformMap {
  // While this is false, view is a default MapView that was never parsed, so callers test it
  // before they read the view.
  bool inImage = false;
  MapView view;
};

PlatformMap MapAtPcd(const Platform &p) {
  PlatformMap m;
  const FlashImage *f = p.Find<FlashImage>();
  if (f == nullptr || f->pcdValue < f->base || f->pcdValue - f->base >= f->size) return m;
  m.inImage = true;
  m.view = ParseMap(f->Data() + (f->pcdValue - f->base), static_cast<size_t>(f->size - (f->pcdValue - f->base)),
                    f->pcdValue);
  return m;
}

// The flash region service as the platform saw the driver set it up. The SMM path: the
// SMM variable protocol looked up (only this service asks for it) through the SMST the
// platform hands out, found or awaited by a registered notification. The DXE path: the
// second ExitBootServices event of the boot (the flash map's own comes first), at
// TPL_CALLBACK while it is open; the runtime services pointer it keeps is the one the
// driver was handed. What the driver keeps of either in its own memory is not visible.
struct RegionService {
  bool smmPath = false, dxePath = false;
  void *smmVariable = nullptr;
  bool smmVariableNotification = false;
  bool exitBootServicesEvent = false;
  bool flashMapEventMade = false;  // the flash map's own ExitBootServices event was created
};

RegionService RegionServiceSeen(const Platform &p) {
  RegionService r;
  bool smmVariableFound = false;
  unsigned exitEvents = 0;
  for (const Platform::CallRecord &c : p.calls) {
    if (!c.protocol) continue;
    const std::string_view service = c.service;
    if (service == "SmmLocateProtocol" && SameGuid(*c.protocol, gSmmVariableProtocolGuid)) {
      r.smmPath = true;
      smmVariableFound = smmVariableFound || c.status == EFI_SUCCESS;
    } else if (service == "CreateEventEx" && SameGuid(*c.protocol, gEfiEventExitBootServicesGuid)) {
      if (++exitEvents == 1) r.flashMapEventMade = c.status == EFI_SUCCESS;
    }
  }
  if (smmVariableFound) r.smmVariable = p.smmProtocols.FirstInterface(gSmmVariableProtocolGuid);
  for (const NotifyRegistration *n : p.smmProtocols.Registrations()) {
    r.smmVariableNotification = r.smmVariableNotification ||
                                (SameGuid(n->guid, gSmmVariableProtocolGuid) && n->function != nullptr);
  }
  r.dxePath = !r.smmPath && exitEvents >= 2;
  for (const EventRecord *e : p.events.Open()) {
    r.exitBootServicesEvent = r.exitBootServicesEvent || (r.dxePath && e->tpl == TPL_CALLBACK && e->group &&
                                                          SameGuid(*e->group, gEfiEventExitBootServicesGuid));
  }
  return r;
}

nlohmann::json RegionServiceJson(const Platform &p) {
  const RegionService r = RegionServiceSeen(p);
  return {{"smst", PointerJson(r.smmPath ? &p.smst : nullptr)},
          {"smm_variable", PointerJson(r.smmVariable)},
          {"smm_variable_notification", r.smmVariableNotification},
          {"runtime_services", PointerJson(r.dxePath ? &p.runtimeServices : nullptr)},
          {"exit_boot_services_event", r.exitBootServicesEvent}};
}

void RegionServiceText(const Platform &p, std::ostream &out) {
  const RegionService r = RegionServiceSeen(p);
  out << "  flash region service: ";
  if (r.smmPath) {
    out << "SMM path, SMST " << Hex(reinterpret_cast<uint64_t>(&p.smst)) << ", SMM variable protocol "
        << (r.smmVariable ? Hex(reinterpret_cast<uint64_t>(r.smmVariable)) : std::string("NULL"))
        << (r.smmVariableNotification ? ", its notification registered" : "");
  } else if (r.dxePath) {
    out << "DXE path";
  } else {
    out << "not set up";
  }
  out << "; ExitBootServices event " << (r.exitBootServicesEvent ? "open" : "none") << "\n";
}

// The map header at the PCD's address, used or refused: from what the driver recorded
// of its start-up lookups, with what is wrong with the header when it recorded nothing.
struct MapDecision {
  // decision is the headline, why the reason in words, and inputs the values it was drawn from.
  // FlashJson writes all three, FlashText only the first two.
  std::string decision, why;
  nlohmann::json inputs;
};

MapDecision MapHeaderDecision(const Simulation &sim) {
  const Platform &p = sim.platform();
  const uint64_t pcd = p.Find<FlashImage>() ? p.Find<FlashImage>()->pcdValue : 0;
  const RegionService service = RegionServiceSeen(p);
  const bool setUp = service.smmPath || service.dxePath;
  MapDecision d{"map header at " + Hex(pcd), "",
                {{"PcdFlashDeviceMapAddress", Hex(pcd)}, {"region_service_set_up", setUp}}};
  const PlatformMap map = MapAtPcd(p);
  std::string problem;
  if (pcd == 0) {
    problem = "PcdFlashDeviceMapAddress is 0";
  } else if (!map.inImage) {
    problem = "PcdFlashDeviceMapAddress " + Hex(pcd) + " lies outside the flash image";
  } else if (!map.view.signatureOk) {
    problem = "no \"RVMP\" signature";
  } else if (map.view.sum != 0) {
    problem = "header checksum is not 0";
  } else if (!map.view.problems.empty()) {
    problem = map.view.problems.front();
  }
  const bool sound = map.inImage && map.view.Usable();
  // The region service is set up only once the map gave the driver its volume region.
  if (setUp) {
    d.decision += " used";
    d.why = std::string("the driver found its volume region through it: it set up its flash region service (") +
            (service.smmPath ? "SMM" : "DXE") + " path)";
  } else {
    d.decision += " refused";
    d.why = sound ? "the driver set up no flash region service: the map lacks the regions it looks for"
                  : "the driver set up no flash region service: " + problem;
  }
  return d;
}

}  // namespace

void FlashJson(const BootRun &run, nlohmann::json &j) {
  Simulation &sim = *run.sim;
  const Platform &p = sim.platform();
  nlohmann::json f;
  if (const FlashImage *img = p.Find<FlashImage>()) {
    f["image"] = {{"base", Hex(img->base)},
                  {"size", img->size},
                  {"placement", img->atRealAddress ? "real address" : "relocated"},
                  {"intended_base", Hex(img->intendedBase)},
                  {"map_rewritten", img->mapRewritten}};
    f["pcd_flash_device_map_address"] = Hex(img->pcdValue);
  } else {
    f["image"] = nullptr;
    f["pcd_flash_device_map_address"] = Hex(0);
  }
  const PlatformMap map = MapAtPcd(p);
  if (map.inImage) {
    nlohmann::json entries = nlohmann::json::array();
    for (const MapEntryView &e : map.view.entries) {
      entries.push_back({{"type", RegionTypeName(e.type)},
                         {"offset", Hex(e.offset)},
                         {"size", Hex(e.size)},
                         {"attributes", Hex(e.attributes, 8)}});
    }
    f["map_at_pcd"] = {{"signature_ok", map.view.signatureOk},
                       {"header_sum", map.view.sum},
                       {"flash_base", Hex(map.view.flashBase)},
                       {"entries", entries}};
  } else {
    f["map_at_pcd"] = nullptr;
  }
  // Kept in the driver's own memory only: nothing a platform sees holds them.
  f["null_id_region_base"] = nullptr;
  f["volume_data_address"] = nullptr;
  // The flash map stops answering once ExitBootServices has notified its event.
  f["boot_services_exited"] = p.bootServicesEnded && RegionServiceSeen(p).flashMapEventMade;
  f["region_service"] = RegionServiceJson(p);
  j["flash_map"] = f;
  const MapDecision d = MapHeaderDecision(sim);
  if (!j.contains("decisions")) j["decisions"] = nlohmann::json::array();
  j["decisions"].push_back({{"area", "flash map"}, {"decision", d.decision}, {"why", d.why}, {"inputs", d.inputs}});

}

void FlashText(const BootRun &run, std::ostream &out) {
  Simulation &sim = *run.sim;
  const Platform &p = sim.platform();
  out << "Flash:\n";
  if (const FlashImage *img = p.Find<FlashImage>()) {
    out << "  " << img->size << "-byte image at " << Hex(img->base)
        << (img->atRealAddress ? " (its real address)"
                               : " (relocated from " + Hex(img->intendedBase) +
                                     (img->mapRewritten ? "; map's FlashBaseAddress rewritten)" : ")"))
        << "\n  PcdFlashDeviceMapAddress " << Hex(img->pcdValue) << "\n";
  } else {
    out << "  no flash image; PcdFlashDeviceMapAddress 0\n";
  }
  const PlatformMap map = MapAtPcd(p);
  if (map.inImage) {
    out << "  map at the PCD (as the platform holds it): signature " << (map.view.signatureOk ? "RVMP" : "foreign")
        << ", header sum " << unsigned(map.view.sum) << ", " << map.view.entries.size() << " entries\n";
    for (const MapEntryView &e : map.view.entries) {
      out << "    " << RegionTypeName(e.type) << " at " << Hex(e.offset) << ", " << Hex(e.size) << " bytes"
          << (e.ignored() ? " (ignored)" : "") << "\n";
    }
  } else {
    out << "  no map in the flash image at the PCD's address\n";
  }
  const MapDecision d = MapHeaderDecision(sim);
  out << "  " << d.decision << ": " << d.why << "\n";
  out << "  driver recorded: not visible (the null-id region and volume data addresses stay in its own memory)\n";
  RegionServiceText(p, out);
}

}  // namespace sim
