// The boot manager as the reader of the driver's string package, written from what it
// relies on: the package list under its GUID, en-US and zh-TW in that order, the
// en-US texts it shows for boot device classes and messages, zh-TW texts whose
// Chinese runs are bracketed by the wide- and narrow-glyph controls, and version
// strings 13 to 15 as the flash's version record holds them, found through the device
// map in the memory-mapped flash. It reads through the HII string services' answers, as
// GetLanguages and GetString give them, and judges every text the driver set for IDs
// 13 to 15.
#include <cstring>

#include "Guid/FlashMap.h"
#include "Host/Platform/Areas.h"
#include "Host/Report/MapView.h"
#include "Host/Platform/Simulation.h"
#include "Host/Report/Status.h"
#include "Host/BdsStrings/Scenario.h"
#include "Host/Firmware/Hii.h"
#include "Library/BdsStringsLib.h"

namespace sim {
namespace {

constexpr uint16_t kLastId = 32;
constexpr char16_t kWide = 0xFFF1, kNarrow = 0xFFF0;

// The en-US texts, 0 for the IDs the version strings fill.
const char16_t *const kEnglish[kLastId + 1] = {
    nullptr,
    u"English",
    u"EFI Floppy",
    u"EFI DVD/CDROM",
    u"EFI Hard Drive",
    u"EFI USB Device",
    u"EFI SCSI Device",
    u"EFI ISCSI Device",
    u"EFI SD/MMC Card",
    u"EFI Embedded MMC Device",
    u"EFI Misc Device",
    u"EFI Network",
    u"Missing String",
    nullptr,
    nullptr,
    nullptr,
    u"BIOS Version",
    u"BIOS Build Date",
    u"Processor Type",
    u"System Memory Speed",
    u"Do you want to recovery ROM part? (Caution: Not every OS is bootable in Recovery Mode.)",
    u"Flash Status",
    u"YES,this choice will flash Rom part.",
    u"NO, abort Recovery mode and restart system.",
    u"Rebooting !",
    u"% of the system memory tested OK",
    u"Boot Succeeded - ",
    u" has been blocked by the current security policy.",
    u"Execution of the selected file has been blocked by the current security policy.",
    u" boot failed.",
    u"Execution of the selected file boot failed.",
    u"Press Esc for boot options",
    u"Esc is pressed. Go to boot options.",
};

bool IsVersionId(unsigned id) { return id >= 13 && id <= 15; }
bool ZhTwHasText(unsigned id) { return id == 1 || (id >= 16 && id <= 30); }

// Chinese text only inside a wide run, and every wide run closed.
bool GlyphRunsBracketed(const std::u16string &t) {
  bool wide = false;
  for (char16_t c : t) {
    if (c == kWide) {
      if (wide) return false;
      wide = true;
    } else if (c == kNarrow) {
      if (!wide) return false;
      wide = false;
    } else if (c >= 0x2E80 && !wide) {
      return false;
    }
  }
  return !wide;
}

struct ByteSpan {
  const uint8_t *data = nullptr;
  uint64_t size = 0;
};

// The memory-mapped flash at a processor address: its bytes from there to the end of
// the window, as the boot manager reads them; empty when the address is not flash.
ByteSpan FlashAt(const Platform &p, uint64_t address) {
  for (const Bus::MmioRange &r : p.bus.MmioRanges()) {
    if (r.device != nullptr || r.name != "the memory-mapped flash") continue;
    if (address >= r.base && address - r.base < r.size) {
      return {reinterpret_cast<const uint8_t *>(r.hostBase + (address - r.base)), r.size - (address - r.base)};
    }
  }
  return {};
}

// Version strings 2, 3, 4 as the flash holds them: found through the map at the PCD, in
// the first usable version region, each ending with its NUL inside that region. None
// where the region, or the string, is not in the flash; none either for a string the
// driver's 32-character buffer cannot hold.
std::vector<std::optional<std::u16string>> FlashVersions(const Platform &p) {
  std::vector<std::optional<std::u16string>> out(3);
  const PcdEntry *pcd = p.pcd.Find(gFlashMapTokenSpaceGuid, kPcdFlashDeviceMapAddressToken);
  const ByteSpan header = pcd ? FlashAt(p, pcd->value) : ByteSpan{};
  if (header.size == 0) return out;
  const MapView map = ParseMap(header.data, header.size, pcd->value);
  const MapEntryView *e = map.Usable() ? FirstOfType(map, gVersionRegionTypeGuid) : nullptr;
  if (e == nullptr || !e->fits) return out;
  const ByteSpan region = FlashAt(p, map.flashBase + e->offset);
  if (region.size < e->size) return out;
  static constexpr size_t kOffsets[] = {14, 39, 65};
  for (size_t i = 0; i < 3; ++i) {
    std::u16string w;
    for (size_t at = kOffsets[i]; at < e->size && w.size() < 32; ++at) {
      const char c = static_cast<char>(region.data[at]);
      if (c == 0) {
        out[i] = w;
        break;
      }
      w.push_back(static_cast<char16_t>(static_cast<int16_t>(static_cast<int8_t>(c))));
    }
  }
  return out;
}

// What is wrong with one string as the boot manager reads it; empty when nothing is.
// versions: what the flash holds, when the driver must have set it.
std::string StringProblem(HiiModel &hii, EFI_HII_HANDLE handle, const std::string &language, unsigned id,
                          const std::vector<std::optional<std::u16string>> &versions) {
  std::u16string text;
  const bool has = !EFI_ERROR(hii.GetText(handle, language, static_cast<uint16_t>(id), text));
  if (IsVersionId(id)) {
    // The zh-TW package skips these IDs: only the version strings the driver sets give
    // them a text; what the driver set is judged from its SetString calls.
    const std::optional<std::u16string> &want = versions[id - 13];
    if (!want) return {};
    if (!has) return " is missing";
    return text == *want ? "" : " is \"" + Utf8(text) + "\", the flash holds \"" + Utf8(*want) + "\"";
  }
  const bool english = language == "en-US";
  const bool expected = english || ZhTwHasText(id);
  if (has && !expected) return " has a text the package skips";
  if (!has) return expected ? " is missing" : "";
  if (english || id >= 27) {
    const std::u16string want = kEnglish[id];
    return text == want ? "" : " is \"" + Utf8(text) + "\", not \"" + Utf8(want) + "\"";
  }
  return GlyphRunsBracketed(text) ? "" : " has Chinese text outside a wide-glyph run";
}

// Whether a fault failed a lookup of this protocol: the driver then rightly installs its
// own record beside the one it could not find.
bool LookupFailed(const Platform &p, const EFI_GUID &guid) {
  for (const Platform::Injection &i : p.injections) {
    for (const Platform::CallRecord &r : p.calls) {
      if (r.call == i.call && i.service == r.service && r.protocol && SameGuid(*r.protocol, guid)) return true;
    }
  }
  return false;
}

// The shared-state record as the other boot-manager drivers read it: one record in the
// database; the one an earlier driver installed as that driver left it; one this driver
// installed with the flags 0, 0, 1, 1, 0, both values 0 and an empty list, in memory.
void CheckSharedState(Simulation &sim) {
  Platform &p = sim.platform();
  auto complain = [&](const std::string &what) { p.Flag(MisuseId::BdsSharedState, {}, "boot manager: " + what); };
  struct Record {
    BDS_SHARED_STATE *state;
    bool earlier;  // installed by the other boot-manager driver
  };
  std::vector<Record> records;
  for (const auto &[handle, entry] : p.protocols.All()) {
    if (!SameGuid(entry.guid, gBdsSharedStateProtocolGuid)) continue;
    const HandleRecord *h = p.protocols.Record(handle);
    records.push_back({static_cast<BDS_SHARED_STATE *>(entry.interface), h == nullptr || h->owner != "driver"});
  }
  if (records.size() > 1 && !LookupFailed(p, gBdsSharedStateProtocolGuid)) {
    complain(std::to_string(records.size()) + " shared-state records installed");
  }
  if (records.empty() && p.injections.empty()) complain("no shared-state record");
  static constexpr uint8_t kFoundFlags[5] = {0x5A, 0, 0, 0, 0};
  static constexpr uint8_t kInitialFlags[5] = {0, 0, 1, 1, 0};
  for (const Record &r : records) {
    const uint64_t address = reinterpret_cast<uint64_t>(r.state);
    const Allocation *a = p.memory.Find(address);
    if (!r.earlier && (a == nullptr || address + sizeof *r.state > a->address + a->size)) {
      complain("the shared-state record at " + Hex(address) + " is not memory");
      continue;
    }
    const BDS_SHARED_STATE &s = *r.state;
    void *const head = &r.state->ListForwardLink;
    if (std::memcmp(s.Flags, r.earlier ? kFoundFlags : kInitialFlags, 5) != 0 || s.Values[0] != 0 || s.Values[1] != 0 ||
        s.ListForwardLink != head || s.ListBackLink != head) {
      complain(r.earlier ? "the shared-state record another driver installed was changed"
                         : "the shared-state record does not hold its initial flags, values and empty list");
    }
  }
}

}  // namespace

void BdsStringsEndOfBoot(Simulation &sim) {
  Platform &p = sim.platform();
  CheckSharedState(sim);
  if (p.Find<HiiModel>() == nullptr) return;
  EFI_HII_HANDLE handle = nullptr;
  for (const auto &l : p.Find<HiiModel>()->Lists()) {
    if (SameGuid(l->guid, gBdsStringPackageListGuid)) handle = l.get();
  }
  if (handle == nullptr) return;
  auto complain = [&](const std::string &what) { p.Flag(MisuseId::BootManager, {}, "boot manager: " + what); };
  const std::string languages = p.Find<HiiModel>()->Languages(handle);
  if (languages != "en-US;zh-TW") return complain("the package's languages are \"" + languages + "\", not en-US;zh-TW");

  const std::vector<std::optional<std::u16string>> inFlash = FlashVersions(p);
  // Without a failure on purpose, every version string the flash holds is shown.
  const std::vector<std::optional<std::u16string>> required =
      p.injections.empty() ? inFlash : std::vector<std::optional<std::u16string>>(3);
  for (const char *language : {"en-US", "zh-TW"}) {
    for (unsigned id = 1; id <= kLastId; ++id) {
      const std::string problem = StringProblem(*p.Find<HiiModel>(), handle, language, id, required);
      if (!problem.empty()) complain(std::string(language) + " string " + std::to_string(id) + problem);
    }
  }
  // Whatever the driver gives IDs 13 to 15 comes from the flash's version record, never
  // from memory the map does not place in the flash.
  for (const HiiModel::StringSet &set : p.Find<HiiModel>()->sets) {
    if (set.list != handle || !IsVersionId(set.id)) continue;
    const std::optional<std::u16string> &want = inFlash[set.id - 13];
    const std::string what = set.language + " string " + std::to_string(set.id) + " set to \"" + Utf8(set.text) + "\"";
    if (!want) {
      complain(what + ", which the flash's version record does not hold");
    } else if (set.text != *want) {
      complain(what + ", the flash holds \"" + Utf8(*want) + "\"");
    }
  }
}

}  // namespace sim
