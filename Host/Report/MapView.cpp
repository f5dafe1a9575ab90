#include "Host/Report/MapView.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "Guid/FlashMap.h"
#include "Host/Report/Status.h"

namespace sim {
namespace {

constexpr size_t kHeaderSize = sizeof(FLASH_DEVICE_MAP_HEADER);
constexpr size_t kEntrySize = sizeof(FLASH_DEVICE_MAP_ENTRY);

template <typename T>
T Get(const uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

FlashWindow::FlashWindow(uint64_t flashBase) : base(flashBase) {
  constexpr uint64_t kDecodeWindowMask = 0xFFFFFF, kFourGiB = 0x100000000ULL;
  if ((flashBase | kDecodeWindowMask) < kFourGiB) end = (flashBase | kDecodeWindowMask) + 1;
}

bool FlashWindow::Holds(uint64_t address, uint64_t length) const {
  return address >= base && address < end && length <= end - address;
}

MapView ParseMap(const uint8_t *h, size_t available, uint64_t headerAddress) {
  MapView m;
  if (available < kHeaderSize) {
    m.problems.push_back("fewer than 28 bytes for the header");
    return m;
  }
  m.signatureOk = std::memcmp(h, kFlashMapSignature, 4) == 0;
  for (size_t i = 0; i < kHeaderSize; ++i) m.sum = static_cast<uint8_t>(m.sum + h[i]);
  m.mapSize = Get<uint32_t>(h + offsetof(FLASH_DEVICE_MAP_HEADER, MapSize));
  m.entriesOffset = Get<uint32_t>(h + offsetof(FLASH_DEVICE_MAP_HEADER, EntriesOffset));
  m.entrySize = Get<uint32_t>(h + offsetof(FLASH_DEVICE_MAP_HEADER, EntrySize));
  m.flashBase = Get<uint64_t>(h + offsetof(FLASH_DEVICE_MAP_HEADER, FlashBaseAddress));
  if (m.entrySize < kEntrySize) m.problems.push_back("EntrySize " + std::to_string(m.entrySize) + " is below 52");
  if (m.entrySize != 0 && m.entriesOffset < m.mapSize && (m.mapSize - m.entriesOffset) % m.entrySize != 0) {
    m.problems.push_back("the entries area does not end on an entry boundary");
  }
  if (!m.problems.empty()) return m;
  const FlashWindow window(m.flashBase);
  const uint64_t extent = std::max<uint64_t>(m.mapSize, kHeaderSize);
  if (window.end == 0) {
    m.problems.push_back("FlashBaseAddress " + Hex(m.flashBase) + " lies in no flash window below 4 GiB");
  } else if (!window.Holds(headerAddress, kHeaderSize)) {
    m.problems.push_back("the header at " + Hex(headerAddress) + " lies outside the flash window " + Hex(window.base) +
                         ".." + Hex(window.end));
  } else if (!window.Holds(headerAddress, extent)) {
    m.problems.push_back("MapSize " + Hex(m.mapSize) + " from the header at " + Hex(headerAddress) +
                         " runs past the flash window's end " + Hex(window.end));
  }
  if (!m.problems.empty()) {
    m.outsideWindow = true;
    return m;
  }
  if (m.mapSize > available) {
    m.warnings.push_back("MapSize " + Hex(m.mapSize) + " runs past the end of the image (" + Hex(available) +
                         " bytes from the header): the driver reads beyond it");
  }
  for (size_t at = m.entriesOffset; at < m.mapSize; at += m.entrySize) {
    if (at + kEntrySize > available) {
      ++m.entriesPastEnd;
      continue;
    }
    MapEntryView e;
    e.at = at;
    std::memcpy(&e.type, h + at, 16);
    std::memcpy(e.id.data(), h + at + offsetof(FLASH_DEVICE_MAP_ENTRY, RegionId), 16);
    e.offset = Get<uint64_t>(h + at + offsetof(FLASH_DEVICE_MAP_ENTRY, Offset));
    e.size = Get<uint64_t>(h + at + offsetof(FLASH_DEVICE_MAP_ENTRY, Size));
    e.attributes = Get<uint32_t>(h + at + offsetof(FLASH_DEVICE_MAP_ENTRY, Attributes));
    e.fits = e.offset <= window.end - window.base && window.Holds(window.base + e.offset, e.size);
    m.entries.push_back(e);
  }
  return m;
}

const char *MapView::Refusal() const {
  return signatureOk && (sum != 0 || outsideWindow) ? "EFI_SECURITY_VIOLATION" : "EFI_NOT_FOUND";
}

std::string RegionTypeName(const EFI_GUID &type) {
  if (SameGuid(type, gVolumeRegionTypeGuid)) return "volume";
  if (SameGuid(type, gVersionRegionTypeGuid)) return "version";
  if (SameGuid(type, gFlashMapIdRegionTypeGuid)) return "flash map id";
  return GuidText(type);
}

size_t MapView::UsableEntries() const {
  size_t n = 0;
  for (const auto &e : entries) n += e.ignored() ? 0 : 1;
  return n;
}

std::vector<size_t> InstanceNumbers(const MapView &map) {
  std::vector<size_t> out;
  std::map<std::string, size_t> seen;
  for (const auto &e : map.entries) out.push_back(e.ignored() ? 0 : ++seen[GuidText(e.type)]);
  return out;
}

const MapEntryView *FirstOfType(const MapView &map, const EFI_GUID &type) {
  for (const auto &e : map.entries) {
    if (!e.ignored() && SameGuid(e.type, type)) return &e;
  }
  return nullptr;
}

}  // namespace sim
