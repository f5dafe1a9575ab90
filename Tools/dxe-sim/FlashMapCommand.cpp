// dxe-sim flashmap IMAGE [--offset N] [--json]: the device map of a flash image, as an engineer
// wants it when a lookup fails. IMAGE is a binary image, or a scenario (.toml) whose
// flash image dxe-sim builds.
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

#include "Commands.h"
#include "Host/Core/Scenario.h"
#include "Host/Core/Status.h"
#include "Host/FlashMap/FlashImage.h"
#include "Host/FlashMap/MapView.h"

namespace dxesim {
namespace {

struct FlashMapOptions {
  std::string image;
  int64_t offset = -1;
  bool json = false;
  CLI::App *command = nullptr;
};

bool IsScenario(const std::string &path) { return path.size() > 5 && path.substr(path.size() - 5) == ".toml"; }

std::string Attributes(uint32_t a) {
  std::string s = sim::Hex(a, 8);
  if (a & 0x2) s += " ignore";
  return s;
}

int PrintJson(const FlashMapOptions &o, const std::vector<uint8_t> &image, uint64_t mapOffset) {
  nlohmann::json j;
  j["image"] = o.image;
  j["image_size"] = image.size();
  if (mapOffset == SIZE_MAX || mapOffset >= image.size()) {
    j["map_header"] = nullptr;
    j["usable"] = false;
    std::cout << j.dump(2) << "\n";
    return 1;
  }
  const sim::MapView m = sim::ParseMap(image.data() + mapOffset, image.size() - mapOffset);
  j["map_header"] = {{"offset", sim::Hex(mapOffset)},
                     {"signature_ok", m.signatureOk},
                     {"checksum_ok", m.sum == 0},
                     {"map_size", sim::Hex(m.mapSize)},
                     {"entries_offset", sim::Hex(m.entriesOffset)},
                     {"entry_size", m.entrySize},
                     {"flash_base", sim::Hex(m.flashBase)}};
  j["problems"] = m.problems;
  j["usable"] = m.Usable();
  nlohmann::json entries = nlohmann::json::array();
  for (const auto &e : m.entries) {
    entries.push_back({{"type", sim::RegionTypeName(e.type)},
                       {"id", sim::HexBytes(e.id.data(), 16)},
                       {"offset", sim::Hex(e.offset)},
                       {"size", sim::Hex(e.size)},
                       {"address", sim::Hex(m.flashBase + e.offset)},
                       {"attributes", sim::Hex(e.attributes, 8)},
                       {"ignore", (e.attributes & 0x2) != 0},
                       {"inside_image", !(e.offset > image.size() || e.size > image.size() - e.offset)}});
  }
  j["entries"] = entries;
  std::cout << j.dump(2) << "\n";
  return m.Usable() ? 0 : 1;
}

int Print(const FlashMapOptions &o) {
  std::vector<uint8_t> image;
  uint64_t mapOffset = SIZE_MAX;
  uint64_t base = 0;
  try {
    if (IsScenario(o.image)) {
      const sim::Scenario s = sim::LoadScenarioFile(o.image);
      if (!s.flash.present) throw sim::ScenarioError("the scenario has no [flash] section");
      base = s.flash.base.value_or(sim::DefaultFlashBase(s.flash.size));
      image = sim::BuildFlashBytes(s.flash, s.source, base, mapOffset);
    } else {
      std::ifstream in(o.image, std::ios::binary);
      if (!in) throw sim::ScenarioError("cannot read " + o.image);
      image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      mapOffset = sim::FindMapHeader(image);
    }
  } catch (const sim::ScenarioError &e) {
    std::cerr << "dxe-sim flashmap: " << o.image << ": " << e.what() << "\n";
    return 2;
  }
  if (o.offset >= 0) mapOffset = static_cast<uint64_t>(o.offset);
  if (o.json) return PrintJson(o, image, mapOffset);
  std::cout << o.image << ": " << image.size() << " bytes\n";
  if (mapOffset == SIZE_MAX || mapOffset >= image.size()) {
    std::cout << "  no \"RVMP\" map header found\n";
    return 1;
  }
  const sim::MapView m = sim::ParseMap(image.data() + mapOffset, image.size() - mapOffset);
  std::cout << "  map header at image offset " << sim::Hex(mapOffset) << "\n"
            << "    signature " << (m.signatureOk ? "\"RVMP\"" : "wrong (not \"RVMP\")") << "\n"
            << "    checksum  " << (m.sum == 0 ? "valid (header sums to 0)" : "BAD (header sums to " + sim::Hex(m.sum, 2) + ")")
            << "\n"
            << "    MapSize " << sim::Hex(m.mapSize) << ", EntriesOffset " << sim::Hex(m.entriesOffset) << ", EntrySize "
            << m.entrySize << "\n"
            << "    FlashBaseAddress " << sim::Hex(m.flashBase) << "\n";
  for (const auto &p : m.problems) std::cout << "    cannot walk the entries: " << p << "\n";
  if (!m.Usable()) std::cout << "    the driver's lookups treat this map as unusable\n";
  std::cout << "  entries (" << m.entries.size() << "):\n";
  int index = 0;
  for (const auto &e : m.entries) {
    std::cout << "    " << index++ << ": " << sim::RegionTypeName(e.type) << "  id " << sim::HexBytes(e.id.data(), 16)
              << "\n       offset " << sim::Hex(e.offset) << "  size " << sim::Hex(e.size) << "  address "
              << sim::Hex(m.flashBase + e.offset) << "  attributes " << Attributes(e.attributes);
    if (e.offset > image.size() || e.size > image.size() - e.offset) std::cout << "  (outside the image)";
    std::cout << "\n";
  }
  return m.Usable() ? 0 : 1;
}

}  // namespace

Command FlashMapCommand() {
  auto o = std::make_shared<FlashMapOptions>();
  Command c;
  c.setup = [o](CLI::App &app) {
    o->command = app.add_subcommand("flashmap", "print the device map of a flash image (binary, or a scenario's)");
    o->command->add_option("image", o->image, "flash image file, or a scenario .toml with a [flash] section")->required();
    o->command->add_option("--offset", o->offset, "image offset of the map header (default: searched)");
    o->command->add_flag("--json", o->json, "print one JSON object");
  };
  c.chosen = [o] { return o->command != nullptr && o->command->parsed(); };
  c.run = [o] { return Print(*o); };
  return c;
}

}  // namespace dxesim
