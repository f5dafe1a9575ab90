// The boot manager as the reader of the driver's string package, written from what it
// relies on: the package list under its GUID, en-US and zh-TW in that order, the
// en-US texts it shows for boot device classes and messages, zh-TW texts whose
// Chinese runs are bracketed by the wide- and narrow-glyph controls, and version
// strings 13 to 15 as the flash's version record holds them. It reads through the HII
// string services' answers, as GetLanguages and GetString give them.
#include "Guid/FlashMap.h"
#include "Host/Core/Areas.h"
#include "Host/Core/Scenario.h"
#include "Host/Core/Simulation.h"
#include "Host/Core/Status.h"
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

// The version strings the flash's version record holds, when the scenario lays out a
// well-formed map whose first version region carries them; else none is expected.
std::vector<std::u16string> FlashVersions(const Scenario &s) {
  const FlashSpec &f = s.flash;
  const FlashMapLayout &m = f.map;
  if (!f.present || !f.imageFile.empty() || !f.buildMap || f.pcd || m.signature != "RVMP" || m.badChecksum ||
      m.mapSize || m.entriesOffset || m.entrySize || m.flashBase) {
    return {};
  }
  for (const FlashRegionSpec &r : f.regions) {
    if (!SameGuid(r.type, gVersionRegionTypeGuid)) continue;
    if (r.versions.size() != 3 || r.bytes.size() > 14) return {};
    std::vector<std::u16string> out;
    for (const std::string &v : r.versions) {
      if (v.size() >= 32) return {};
      std::u16string w;
      for (char c : v) w.push_back(static_cast<char16_t>(static_cast<int16_t>(static_cast<int8_t>(c))));
      out.push_back(w);
    }
    return out;
  }
  return {};
}

// What is wrong with one string as the boot manager reads it; empty when nothing is.
std::string StringProblem(HiiModel &hii, EFI_HII_HANDLE handle, const std::string &language, unsigned id,
                          const std::vector<std::u16string> &versions, bool required) {
  std::u16string text;
  const bool has = !EFI_ERROR(hii.GetText(handle, language, static_cast<uint16_t>(id), text));
  if (IsVersionId(id)) {
    // The zh-TW package skips these IDs: only the version strings the driver sets give
    // them a text, and without a version record (or a SetString failed on purpose)
    // they may stay without.
    if (!has) return required && !versions.empty() ? " is missing" : "";
    if (!versions.empty() && text != versions[id - 13]) {
      return " is \"" + Utf8(text) + "\", the flash holds \"" + Utf8(versions[id - 13]) + "\"";
    }
    return {};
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

}  // namespace

void BdsStringsEndOfBoot(Simulation &sim) {
  Platform &p = sim.platform();
  if (p.hii == nullptr) return;
  EFI_HII_HANDLE handle = nullptr;
  for (const auto &l : p.hii->Lists()) {
    if (SameGuid(l->guid, gBdsStringPackageListGuid)) handle = l.get();
  }
  if (handle == nullptr) return;
  auto complain = [&](const std::string &what) { p.Flag(MisuseKind::Peer, "boot manager: " + what); };
  const std::string languages = p.hii->Languages(handle);
  if (languages != "en-US;zh-TW") return complain("the package's languages are \"" + languages + "\", not en-US;zh-TW");

  const bool required = p.injections.empty();
  const std::vector<std::u16string> versions = required ? FlashVersions(sim.scenario()) : std::vector<std::u16string>{};
  for (const char *language : {"en-US", "zh-TW"}) {
    for (unsigned id = 1; id <= kLastId; ++id) {
      const std::string problem = StringProblem(*p.hii, handle, language, id, versions, required);
      if (!problem.empty()) complain(std::string(language) + " string " + std::to_string(id) + problem);
    }
  }
}

}  // namespace sim
