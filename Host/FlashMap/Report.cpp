// The report's flash section: where the flash image sits, the map as the platform holds
// it, and what the driver recorded from its own lookups.
#include "Host/Platform/Areas.h"

#include <nlohmann/json.hpp>

#include "Host/Report/Report.h"
#include "Host/Report/Status.h"
#include "Host/FlashMap/FlashImage.h"
#include "Host/Report/MapView.h"
#include "Library/FlashMapLib.h"

namespace sim {
namespace {

// The map at the PCD's address as the platform holds it: its entries as written, with no
// judgement of which lookup would find what (the driver's results are its own globals).
struct PlatformMap {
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

// The flash region service as the driver left it: the SMM path (the SMST, the SMM
// variable protocol or the notification awaiting it) or the DXE path's event.
nlohmann::json RegionServiceJson(const DriverImage &image) {
  return {{"smst", PointerJson(DRIVER_VAR(image, mFlashRegionSmst))},
          {"smm_variable", PointerJson(DRIVER_VAR(image, mSmmVariable))},
          {"smm_variable_notification", DRIVER_VAR(image, mSmmVariableRegistration) != nullptr},
          {"runtime_services", PointerJson(DRIVER_VAR(image, mFlashRegionRuntimeServices))},
          {"exit_boot_services_event", DRIVER_VAR(image, mFlashRegionExitBootServicesEvent) != nullptr}};
}

void RegionServiceText(const DriverImage &image, std::ostream &out) {
  out << "  flash region service: ";
  if (DRIVER_VAR(image, mFlashRegionSmst) != nullptr) {
    out << "SMM path, mFlashRegionSmst " << Hex(reinterpret_cast<uint64_t>(DRIVER_VAR(image, mFlashRegionSmst)))
        << ", mSmmVariable "
        << (DRIVER_VAR(image, mSmmVariable) ? Hex(reinterpret_cast<uint64_t>(DRIVER_VAR(image, mSmmVariable)))
                                            : std::string("NULL"))
        << (DRIVER_VAR(image, mSmmVariableRegistration) ? ", its notification registered" : "");
  } else if (DRIVER_VAR(image, mFlashRegionRuntimeServices) != nullptr) {
    out << "DXE path";
  } else {
    out << "not set up";
  }
  out << "; ExitBootServices event " << (DRIVER_VAR(image, mFlashRegionExitBootServicesEvent) ? "open" : "none")
      << "\n";
}

// The map header at the PCD's address, used or refused: from what the driver recorded
// of its start-up lookups, with what is wrong with the header when it recorded nothing.
struct MapDecision {
  std::string decision, why;
  nlohmann::json inputs;
};

MapDecision MapHeaderDecision(const Simulation &sim) {
  const Platform &p = sim.platform();
  const uint64_t pcd = p.Find<FlashImage>() ? p.Find<FlashImage>()->pcdValue : 0;
  const uint64_t nullId = DRIVER_VAR(sim.image(), mNullIdRegionBase);
  const uint64_t volume = DRIVER_VAR(sim.image(), mVolumeDataAddress);
  MapDecision d{"map header at " + Hex(pcd), "",
                {{"PcdFlashDeviceMapAddress", Hex(pcd)},
                 {"recorded_null_id_region", Hex(nullId)},
                 {"recorded_volume_data", Hex(volume)}}};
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
  if (nullId != 0 || volume != 0) {
    d.decision += " used";
    d.why = "the driver found its regions through it: null-id region " + Hex(nullId) + ", volume data " + Hex(volume);
  } else {
    d.decision += " refused";
    d.why = sound ? "the driver recorded no region: the map lacks the regions it looks for"
                  : "the driver recorded no region: " + problem;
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
  f["null_id_region_base"] = Hex(DRIVER_VAR(sim.image(), mNullIdRegionBase));
  f["volume_data_address"] = Hex(DRIVER_VAR(sim.image(), mVolumeDataAddress));
  f["boot_services_exited"] = DRIVER_VAR(sim.image(), mBootServicesExited) != 0;
  f["region_service"] = RegionServiceJson(sim.image());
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
  out << "  driver recorded: null-id region " << Hex(DRIVER_VAR(sim.image(), mNullIdRegionBase))
      << ", volume data " << Hex(DRIVER_VAR(sim.image(), mVolumeDataAddress)) << "\n";
  RegionServiceText(sim.image(), out);
}

}  // namespace sim
