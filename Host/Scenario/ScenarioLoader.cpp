#include <new>

#include "Host/Platform/Areas.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Scenario/ScenarioReader.h"
#include "Host/Report/Status.h"
#include "Host/Platform/Tamper.h"

namespace sim {
namespace {

// A scenario is the built-in board with its keys changed; a section that describes a
// whole part (the flash, the catalogue, the boot events) replaces the board's.
Scenario LoadSections(ScenarioReader &r, const std::string &source, const Scenario &base) {
  Scenario s = base;
  s.source = source;
  ScenarioSection top = r.Root();
  if (auto v = top.String("name")) {
    s.name = *v;
    s.description.clear();
  }
  top.String("description", s.description);
  // Each area reads its own sections, in the table's order.
  for (size_t i = 0; i < AreaCount(); ++i) {
    if (Areas()[i].load != nullptr) Areas()[i].load(r, s);
  }
  // Last: a tamper's target may be any area's.
  LoadTampers(r, s);
  r.CheckAllRead();
  return s;
}

// Whatever a key makes the reader allocate, running out of memory names the key.
Scenario ParseOrThrow(const std::string &text, const std::string &source, const Scenario &base) {
  ScenarioReader r(text, source);
  try {
    return LoadSections(r, source, base);
  } catch (const std::bad_alloc &) {
    const std::string key = r.LastKey();
    if (key.empty()) throw ScenarioError("out of memory before the first key");
    r.Fail(key, "out of memory while reading it");
  }
}

}  // namespace

Scenario LoadScenarioText(const std::string &text, const std::string &source) {
  return ParseOrThrow(text, source, DefaultScenario());
}

Scenario LoadScenarioFile(const std::string &path) {
  const std::vector<uint8_t> bytes = ReadInputFile(path, "scenario file", kScenarioFileLimit);
  return ParseOrThrow(std::string(bytes.begin(), bytes.end()), path, DefaultScenario());
}

// The board's panel status and flash part catalogue, and its 16 MiB SPI flash as the
// earlier boot phases leave it mapped below 4 GiB. Its main volume is the driver's own
// packaged volume, built with the simulator.
std::string BuiltInBoard() {
  return R"(
[display]
status_byte = 0x02
[flash_catalogue]
[flash]
size = 0x1000000
[flash.map]
offset = 0x1000
[[flash.region]]
type = "flash-map-id"
offset = 0x0
size = 0x20000
[[flash.region]]
type = "volume"
offset = 0x100000
size = 0xE00000
volume_file = ')" DXE_DEFAULT_VOLUME R"('
[[flash.region]]
type = "version"
offset = 0xF00000
size = 0x1000
bytes = "24 42 56 44 54 24"
versions = ["RVN1.05.2024-03-18", "AGESA RembrandtPI 1.0.0.8", "EC 2.14"]
)";
}

Scenario DefaultScenario() {
  static const Scenario board = [] {
    Scenario s = ParseOrThrow(BuiltInBoard(), "built-in", Scenario{});
    s.name = "default";
    s.description =
        "AMD APU board with the internal panel: controller 0x1002:0x1636, panel status bit set, 16 MiB flash";
    // DXE as a board runs it: a module records its boot script, then SMM is locked.
    s.events = {"AppendBootScript", "DxeSmmReadyToLock"};
    return s;
  }();
  return board;
}

}  // namespace sim
