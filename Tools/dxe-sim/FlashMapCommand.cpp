// dxe-sim flashmap IMAGE [--offset N] [--json]: the device map of a flash image as the
// driver's lookups see it, as an engineer wants it when a lookup fails. IMAGE is a binary
// image, or a scenario (.toml) whose flash image dxe-sim builds and whose PCD it follows.
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "Commands.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Scenario/InputFile.h"
#include "Host/Report/Status.h"
#include "Host/FlashMap/FlashImage.h"
#include "Host/Report/MapView.h"
#include "Host/FlashMap/Scenario.h"

namespace dxesim {
namespace {

// Filled in by the command-line parser through references to the fields, so the object must
// outlive the parse and keep its address.
struct FlashMapOptions {
  std::string image;
  // Negative means the option was not given, since 0 is a valid offset for a header.
  int64_t offset = -1;
  bool json = false;
  CLI::App *command = nullptr;
};

// The length test asks for at least one character before the extension, so a file named just
// ".toml" counts as a binary image. The comparison is case-sensitive.
bool IsScenario(const std::string &path) { return path.size() > 5 && path.substr(path.size() - 5) == ".toml"; }

std::string Attributes(uint32_t a) {
  std::string s = sim::Hex(a, 8);
  // Bit 1 marks an entry to ignore: attributes of 0x2 print as "0x00000002 ignore".
  if (a & 0x2) s += " ignore";
  return s;
}

// The image, where it sits, and where the driver looks for the map.
struct Input {
  std::vector<uint8_t> image;
  uint64_t base = 0;
  // Zero stands for no map; Read leaves it so when no header is found and nothing else gives an
  // address.
  uint64_t pcd = 0;  // PcdFlashDeviceMapAddress
  bool scenarioPcd = false;
};

Input Read(const FlashMapOptions &o) {
  Input in;
  uint64_t mapOffset = SIZE_MAX;
  if (IsScenario(o.image)) {
    const sim::Scenario s = sim::LoadScenarioFile(o.image);
    if (!s.Part<sim::FlashSpec>().present) throw sim::ScenarioError("the scenario has no [flash] section");
    const uint64_t sizeHint = s.Part<sim::FlashSpec>().imageFile.empty() ? s.Part<sim::FlashSpec>().size : 0;
    in.image = sim::BuildFlashBytes(s.Part<sim::FlashSpec>(), s.source, s.Part<sim::FlashSpec>().base.value_or(sim::DefaultFlashBase(sizeHint)),
                                    mapOffset);
    in.base = s.Part<sim::FlashSpec>().base.value_or(sim::DefaultFlashBase(in.image.size()));
    in.pcd = s.Part<sim::FlashSpec>().pcd.value_or(mapOffset == SIZE_MAX ? 0 : in.base + mapOffset);
    in.scenarioPcd = s.Part<sim::FlashSpec>().pcd.has_value();
  } else {
    in.image = sim::ReadInputFile(o.image, "flash image", sim::kFlashImageLimit);
    in.base = sim::DefaultFlashBase(in.image.size());
    mapOffset = sim::FindMapHeader(in.image);
    in.pcd = mapOffset == SIZE_MAX ? 0 : in.base + mapOffset;
  }
  if (o.offset >= 0) {
    in.pcd = in.base + static_cast<uint64_t>(o.offset);
    in.scenarioPcd = false;
  }
  return in;
}

// Why the driver cannot use the map as it stands although it walks it: reads past the
// image, and each usable entry whose region it refuses or that lies outside the image.
bool InsideImage(const sim::MapView &m, const sim::MapEntryView &e, const Input &in) {
  const uint64_t at = m.flashBase + e.offset - in.base;
  return m.flashBase + e.offset >= in.base && at <= in.image.size() && e.size <= in.image.size() - at;
}

std::vector<std::string> Hazards(const sim::MapView &m, const Input &in) {
  std::vector<std::string> out = m.warnings;
  for (size_t i = 0; i < m.entries.size(); ++i) {
    const sim::MapEntryView &e = m.entries[i];
    if (e.ignored()) continue;
    const std::string what = "entry " + std::to_string(i) + " (" + sim::RegionTypeName(e.type) + ")";
    if (!e.fits) {
      out.push_back(what + ": offset " + sim::Hex(e.offset) + " + size " + sim::Hex(e.size) +
                    " runs past the flash window: the driver refuses it (EFI_SECURITY_VIOLATION)");
    } else if (!InsideImage(m, e, in)) {
      out.push_back(what + ": the region lies outside the image: the driver reads beyond it");
    }
  }
  return out;
}

// The same as one JSON object.
int PrintJson(const FlashMapOptions &o, const Input &in) {
  const std::vector<uint8_t> &image = in.image;
  nlohmann::json j;
  j["image"] = o.image;
  j["image_size"] = image.size();
  j["image_base"] = sim::Hex(in.base);
  j["pcd_flash_device_map_address"] = sim::Hex(in.pcd);
  j["pcd_from_scenario"] = in.scenarioPcd;
  auto done = [&](bool usable) {
    j["usable"] = usable && !j.contains("hazards");
    std::cout << j.dump(2) << "\n";
    return j["usable"].get<bool>() ? 0 : 1;
  };
  if (in.pcd == 0 || in.pcd < in.base || in.pcd - in.base + 28 > image.size()) {
    j["map_header"] = nullptr;
    j["lookups_answer"] = "EFI_NOT_FOUND";
    return done(false);
  }
  const uint64_t mapOffset = in.pcd - in.base;
  const sim::MapView m = sim::ParseMap(image.data() + mapOffset, image.size() - mapOffset, in.pcd);
  j["map_header"] = {{"offset", sim::Hex(mapOffset)},
                     {"signature_ok", m.signatureOk},
                     {"checksum_ok", m.sum == 0},
                     {"map_size", sim::Hex(m.mapSize)},
                     {"entries_offset", sim::Hex(m.entriesOffset)},
                     {"entry_size", m.entrySize},
                     {"flash_base", sim::Hex(m.flashBase)}};
  j["problems"] = m.problems;
  if (!m.Usable()) {
    j["lookups_answer"] = m.Refusal();
    return done(false);
  }
  j["warnings"] = m.warnings;
  const std::vector<std::string> hazards = Hazards(m, in);
  if (!hazards.empty()) j["hazards"] = hazards;
  j["usable_entries"] = m.UsableEntries();
  const std::vector<size_t> instances = sim::InstanceNumbers(m);
  nlohmann::json entries = nlohmann::json::array();
  for (size_t i = 0; i < m.entries.size(); ++i) {
    const sim::MapEntryView &e = m.entries[i];
    entries.push_back({{"type", sim::RegionTypeName(e.type)},
                       {"instance", e.ignored() ? nlohmann::json(nullptr) : nlohmann::json(instances[i])},
                       {"id", sim::HexBytes(e.id.data(), 16)},
                       {"offset", sim::Hex(e.offset)},
                       {"size", sim::Hex(e.size)},
                       {"address", sim::Hex(m.flashBase + e.offset)},
                       {"attributes", sim::Hex(e.attributes, 8)},
                       {"ignored", e.ignored()},
                       {"refused", !e.ignored() && !e.fits},
                       {"inside_image", InsideImage(m, e, in)}});
  }
  j["entries"] = entries;
  j["entries_past_end"] = m.entriesPastEnd;
  return done(true);
}

int Print(const FlashMapOptions &o) {
  Input in;
  try {
    in = Read(o);
  } catch (const sim::ScenarioError &e) {
    std::cerr << "dxe-sim flashmap: " << o.image << ": " << e.what() << "\n";
    return 2;
  }
  if (o.json) return PrintJson(o, in);
  const std::vector<uint8_t> &image = in.image;
  std::cout << o.image << ": " << image.size() << " bytes at " << sim::Hex(in.base) << "\n"
            << "  PcdFlashDeviceMapAddress " << sim::Hex(in.pcd)
            << (in.scenarioPcd ? " (the scenario's [flash] pcd)" : "") << "\n";
  if (in.pcd == 0) {
    std::cout << "  no map for the driver: PcdFlashDeviceMapAddress is 0 (every lookup answers EFI_NOT_FOUND)\n";
    return 1;
  }
  if (in.pcd < in.base || in.pcd - in.base + 28 > image.size()) {
    std::cout << "  no map for the driver in this image: PcdFlashDeviceMapAddress lies outside "
              << sim::Hex(in.base) << ".." << sim::Hex(in.base + image.size()) << "\n";
    return 1;
  }
  const uint64_t mapOffset = in.pcd - in.base;
  const sim::MapView m = sim::ParseMap(image.data() + mapOffset, image.size() - mapOffset, in.pcd);
  std::cout << "  map header at image offset " << sim::Hex(mapOffset) << "\n"
            << "    signature " << (m.signatureOk ? "\"RVMP\"" : "wrong (not \"RVMP\")") << "\n"
            << "    checksum  " << (m.sum == 0 ? "valid (header sums to 0)" : "BAD (header sums to " + sim::Hex(m.sum, 2) + ")")
            << "\n"
            << "    MapSize " << sim::Hex(m.mapSize) << ", EntriesOffset " << sim::Hex(m.entriesOffset) << ", EntrySize "
            << m.entrySize << "\n"
            << "    FlashBaseAddress " << sim::Hex(m.flashBase);
  if (m.flashBase != in.base) {
    std::cout << " - NOT where the image sits (" << sim::Hex(in.base) << "): region addresses point elsewhere";
  }
  std::cout << "\n";
  if (!m.Usable()) {
    for (const auto &p : m.problems) std::cout << "    the driver refuses the entries: " << p << "\n";
    std::cout << "  the driver's lookups answer " << m.Refusal() << " for this map\n";
    return 1;
  }
  const size_t usable = m.UsableEntries();
  std::cout << "  usable entries (FlashMapCountEntries): " << usable << " of " << m.entries.size() + m.entriesPastEnd
            << "\n";
  if (usable > 255) {
    std::cout << "    warning: more than 255 usable entries; the driver counts them in UINTN and finds all " << usable
              << ", a firmware counting in 8 bits would see " << usable % 256 << "\n";
  }
  const std::vector<size_t> instances = sim::InstanceNumbers(m);
  for (size_t i = 0; i < m.entries.size(); ++i) {
    const sim::MapEntryView &e = m.entries[i];
    std::cout << "    " << i << ": " << sim::RegionTypeName(e.type);
    if (e.ignored()) {
      std::cout << " (ignored: no lookup sees it)";
    } else {
      std::cout << " instance " << instances[i];
    }
    std::cout << "  id " << sim::HexBytes(e.id.data(), 16) << "\n       offset " << sim::Hex(e.offset) << "  size "
              << sim::Hex(e.size) << "  address " << sim::Hex(m.flashBase + e.offset) << "  attributes "
              << Attributes(e.attributes);
    if (!e.ignored() && !e.fits) {
      std::cout << "  (refused: outside the flash window)";
    } else if (!InsideImage(m, e, in)) {
      std::cout << "  (outside the image)";
    }
    std::cout << "\n";
  }
  if (m.entriesPastEnd != 0) std::cout << "    ... " << m.entriesPastEnd << " more past the end of the image\n";
  const std::vector<std::string> hazards = Hazards(m, in);
  for (const auto &h : hazards) std::cout << "  the driver cannot use this map safely: " << h << "\n";
  return hazards.empty() ? 0 : 1;
}

}  // namespace

Command FlashMapCommand() {
  // The three functions share this object by value, which keeps it alive after this function
  // returns, while the parser still holds references to its fields.
  auto o = std::make_shared<FlashMapOptions>();
  Command c;
  c.setup = [o](CLI::App &app) {
    o->command = app.add_subcommand("flashmap", "print the device map of a flash image as the driver's lookups see it");
    o->command->add_option("image", o->image, "flash image file, or a scenario .toml with a [flash] section")->required();
    o->command->add_option("--offset", o->offset,
                           "image offset of the map header (default: the scenario's PCD, or searched in a binary image)");
    o->command->add_flag("--json", o->json, "print one JSON object");
  };
  // The pointer is null until setup has run, and parsed() tells something only after the command
  // line was parsed, so the order is setup, parse, chosen, run.
  c.chosen = [o] { return o->command != nullptr && o->command->parsed(); };
  c.run = [o] { return Print(*o); };
  return c;
}

}  // namespace dxesim
