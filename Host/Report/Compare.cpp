#include "Host/Report/Compare.h"

#include <optional>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Host/Platform/Simulation.h"
#include "Host/Report/Report.h"
#include "Host/Report/Status.h"

namespace sim {
namespace {

bool IsHex(const std::string &s, size_t from) {
  return s.size() > from && s.find_first_not_of("0123456789ABCDEFabcdef", from) == std::string::npos;
}

// The report's place for the driver's own globals: each build's linker lays them out.
bool InImage(const BootRun &run, uint64_t v) {
  return v >= kReportedImageBase && v - kReportedImageBase < run.sim->image().Size();
}

std::optional<std::string> FlashOffset(const BootRun &run, uint64_t v) {
  for (const Bus::MmioRange &r : run.sim->platform().bus.MmioRanges()) {
    if (r.device == nullptr && v >= r.base && v - r.base < r.size) return r.name + "+" + Hex(v - r.base);
  }
  return std::nullopt;
}

std::string MaskString(const BootRun &run, const std::string &s) {
  if (s.rfind("0x", 0) == 0 && IsHex(s, 2) && s.size() <= 18) {
    const uint64_t v = std::stoull(s.substr(2), nullptr, 16);
    if (auto flash = FlashOffset(run, v)) return *flash;
    return InImage(run, v) ? "<image address>" : s;
  }
  return s;
}

}  // namespace

nlohmann::json MaskAddresses(const BootRun &run, nlohmann::json j) {
  if (j.is_string()) return MaskString(run, j.get<std::string>());
  if (j.is_object() || j.is_array()) {
    for (auto &v : j) v = MaskAddresses(run, v);
  }
  return j;
}

// One boot at a time: the flash window's fixed address is the boot's while it lives.
nlohmann::json MaskedReport(const Scenario &scenario) {
  BootRun run = RunBoot(scenario);
  run.fullBytes = true;
  return MaskedReport(run);
}

nlohmann::json MaskedReport(const BootRun &run) {
  nlohmann::json j = MaskAddresses(run, ReportJson(run, false));
  for (const char *key : {"file", "build", "size", "sha256"}) j["file_" + std::string(key)] = j["driver_image"][key];
  for (const char *key : {"file", "build", "size", "sha256"}) j["driver_image"].erase(key);
  return j;
}

// The finalisers' calls are grouped by the step that made them, known by name.
bool NamesDriverCode(const std::string &key) {
  for (const char *k : {"caller", "callers", "step", "entry_steps", "entry_steps_unnamed", "finalisers", "variable"}) {
    if (key == k) return true;
  }
  return false;
}

bool SameApartFromCodeNames(const std::string &host, const std::string &image) {
  static const std::regex offset(R"(DisplayConfigDxe(-PolicyOverrideOff)?\.efi\+0x[0-9A-F]+)");
  if (!std::regex_search(image, offset)) return false;
  std::string pattern;
  size_t at = 0;
  for (auto it = std::sregex_iterator(image.begin(), image.end(), offset); it != std::sregex_iterator(); ++it) {
    pattern += std::regex_replace(image.substr(at, it->position() - at), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    pattern += R"([A-Za-z_][A-Za-z0-9_]*(\+0x[0-9A-F]+)?)";
    at = it->position() + it->length();
  }
  pattern += std::regex_replace(image.substr(at), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  return std::regex_match(host, std::regex(pattern));
}

void Differences(const nlohmann::json &host, const nlohmann::json &image, const std::string &path,
                 std::vector<std::string> &out) {
  if (host.type() == image.type() && host.is_object()) {
    for (auto it = host.begin(); it != host.end(); ++it) {
      if (NamesDriverCode(it.key())) continue;
      Differences(it.value(), image.contains(it.key()) ? image[it.key()] : nlohmann::json("<absent>"),
                  path + "/" + it.key(), out);
    }
    for (auto it = image.begin(); it != image.end(); ++it) {
      if (!host.contains(it.key()) && !NamesDriverCode(it.key())) {
        out.push_back(path + "/" + it.key() + ": host <absent>, image " + it.value().dump());
      }
    }
    return;
  }
  if (host.type() == image.type() && host.is_array() && host.size() == image.size()) {
    for (size_t i = 0; i < host.size(); ++i) Differences(host[i], image[i], path + "/" + std::to_string(i), out);
    return;
  }
  if (host.is_string() && image.is_string() && SameApartFromCodeNames(host.get<std::string>(), image.get<std::string>())) {
    return;
  }
  if (host != image) out.push_back(path + ": host " + host.dump() + ", image " + image.dump());
}

std::string JoinedDifferences(const std::vector<std::string> &lines) {
  std::ostringstream s;
  for (const std::string &l : lines) s << "  " << l << "\n";
  return s.str();
}

}  // namespace sim
