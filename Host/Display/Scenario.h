// Scenario parts of the display platform: the PCI controllers, the display status byte,
// the platform information protocol and its connector table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct PciControllerSpec {
  std::string name = "igpu";
  uint16_t vendor = 0x1002;
  uint16_t device = 0x1636;
  uint32_t classCode = 0x030000;  // display controller, VGA compatible
  bool configReadFails = false;
  bool hasPciIo = true;
};

struct ConnectorSpec {
  uint32_t flags = 0;
  uint8_t type = 0;
};

struct PlatformInfoSpec {
  bool infoBlock = true;  // GetInfoBlock answers a block (else NULL)
  std::vector<ConnectorSpec> connectors;
};

// [[pci]], [display], [platform_info]
struct DisplaySpec {
  std::vector<PciControllerSpec> pci{PciControllerSpec{}};
  std::optional<uint8_t> statusByte;  // absent reads 0xFF
  std::optional<PlatformInfoSpec> platformInfo;
};

// A UserVgaSelection device path whose one _ADR node carries displayId.
std::vector<uint8_t> AdrDevicePath(const std::vector<uint32_t> &displayIds);

}  // namespace sim
