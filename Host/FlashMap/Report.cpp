// The report's flash section: where the flash image sits, what its map answers to the
// start-up's lookups and what the driver recorded.
#include "Host/Core/Areas.h"
#include "Host/Core/Report.h"
#include "Host/Core/Status.h"
#include "Host/FlashMap/FlashImage.h"
#include "Host/FlashMap/MapView.h"
#include "Library/FlashMapLib.h"

namespace sim {
namespace {

struct Lookup {
  const char *name = "";
  const char *argument = "";
  EFI_STATUS status = EFI_NOT_FOUND;
  std::string why;
  uint64_t address = 0, size = 0;
};

// The map at the PCD's address, when that lies inside the flash image.
bool MapAtPcd(const Platform &p, MapView &view, std::string &why) {
  const FlashImage *f = p.flash;
  const uint64_t pcd = f ? f->pcdValue : 0;
  if (pcd == 0) {
    why = "PcdFlashDeviceMapAddress is 0";
    return false;
  }
  if (pcd < f->base || pcd - f->base >= f->size) {
    why = "PcdFlashDeviceMapAddress " + Hex(pcd) + " lies outside the flash image";
    return false;
  }
  view = ParseMap(f->Data() + (pcd - f->base), static_cast<size_t>(f->size - (pcd - f->base)));
  if (!view.signatureOk) why = "no \"RVMP\" signature";
  else if (view.sum != 0) why = "header checksum is not 0";
  else if (!view.problems.empty()) why = view.problems.front();
  return view.Usable();
}

std::vector<Lookup> StartUpLookups(const Platform &p) {
  std::vector<Lookup> out(3);
  out[0].name = "FlashMapGetRegionById";
  out[0].argument = "zero identifier";
  out[1].name = out[2].name = "FlashMapGetRegion";
  out[1].argument = "volume";
  out[2].argument = "version";
  MapView map;
  std::string why;
  const bool usable = MapAtPcd(p, map, why);
  for (Lookup &l : out) {
    if (!usable) {
      l.why = why;
      continue;
    }
    const MapEntryView *e = nullptr;
    if (l.name == std::string("FlashMapGetRegionById")) {
      for (const auto &c : map.entries) {
        if (!e && !c.ignored() && SameGuid(c.type, gFlashMapIdRegionTypeGuid) &&
            std::all_of(c.id.begin(), c.id.end(), [](uint8_t b) { return b == 0; })) {
          e = &c;
        }
      }
    } else {
      e = FirstOfType(map, l.argument == std::string("volume") ? gVolumeRegionTypeGuid : gVersionRegionTypeGuid);
    }
    if (e == nullptr) {
      l.why = "no such region in the map";
      continue;
    }
    l.status = EFI_SUCCESS;
    l.address = map.flashBase + e->offset;
    l.size = e->size;
  }
  return out;
}

// The map header at the PCD's address, used or refused: from what the driver recorded
// of its start-up lookups, with what is wrong with the header when it recorded nothing.
struct MapDecision {
  std::string decision, why;
  nlohmann::json inputs;
};

MapDecision MapHeaderDecision(const Simulation &sim) {
  const Platform &p = sim.platform();
  const uint64_t pcd = p.flash ? p.flash->pcdValue : 0;
  const uint64_t nullId = DRIVER_VAR(sim.image(), mNullIdRegionBase);
  const uint64_t volume = DRIVER_VAR(sim.image(), mVolumeDataAddress);
  MapDecision d{"map header at " + Hex(pcd), "",
                {{"PcdFlashDeviceMapAddress", Hex(pcd)},
                 {"recorded_null_id_region", Hex(nullId)},
                 {"recorded_volume_data", Hex(volume)}}};
  MapView map;
  std::string problem;
  const bool sound = MapAtPcd(p, map, problem);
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
  if (const FlashImage *img = p.flash) {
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
  nlohmann::json lookups = nlohmann::json::array();
  for (const Lookup &l : StartUpLookups(p)) {
    nlohmann::json e = {{"lookup", l.name}, {"argument", l.argument}, {"status", StatusName(l.status)}};
    if (l.status == EFI_SUCCESS) {
      e["address"] = Hex(l.address);
      e["size"] = Hex(l.size);
    } else {
      e["reason"] = l.why;
    }
    lookups.push_back(e);
  }
  f["lookups"] = lookups;
  f["null_id_region_base"] = Hex(DRIVER_VAR(sim.image(), mNullIdRegionBase));
  f["volume_data_address"] = Hex(DRIVER_VAR(sim.image(), mVolumeDataAddress));
  f["boot_services_exited"] = DRIVER_VAR(sim.image(), mBootServicesExited) != 0;
  j["flash_map"] = f;
  const MapDecision d = MapHeaderDecision(sim);
  if (!j.contains("decisions")) j["decisions"] = nlohmann::json::array();
  j["decisions"].push_back({{"area", "flash map"}, {"decision", d.decision}, {"why", d.why}, {"inputs", d.inputs}});

}

void FlashText(const BootRun &run, std::ostream &out) {
  Simulation &sim = *run.sim;
  const Platform &p = sim.platform();
  out << "Flash:\n";
  if (const FlashImage *img = p.flash) {
    out << "  " << img->size << "-byte image at " << Hex(img->base)
        << (img->atRealAddress ? " (its real address)"
                               : " (relocated from " + Hex(img->intendedBase) +
                                     (img->mapRewritten ? "; map's FlashBaseAddress rewritten)" : ")"))
        << "\n  PcdFlashDeviceMapAddress " << Hex(img->pcdValue) << "\n";
  } else {
    out << "  no flash image; PcdFlashDeviceMapAddress 0\n";
  }
  for (const Lookup &l : StartUpLookups(p)) {
    out << "  " << l.name << "(" << l.argument << "): ";
    if (l.status == EFI_SUCCESS) {
      out << Hex(l.address) << ", " << Hex(l.size) << " bytes\n";
    } else {
      out << StatusName(l.status) << " (" << l.why << ")\n";
    }
  }
  const MapDecision d = MapHeaderDecision(sim);
  out << "  " << d.decision << ": " << d.why << "\n";
  out << "  driver recorded: null-id region " << Hex(DRIVER_VAR(sim.image(), mNullIdRegionBase))
      << ", volume data " << Hex(DRIVER_VAR(sim.image(), mVolumeDataAddress)) << "\n";
}

}  // namespace sim
