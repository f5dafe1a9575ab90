// HII database: NewPackageList parses a package list within its declared length and
// refuses one that is malformed (a package that overruns the list, a string package
// whose header or blocks do not fit, an unknown string block, no END package).
#include <cstring>

#include "Hii.h"
#include "Host/Firmware/Hii.h"
#include "Host/Report/Status.h"
#include "Service.h"

namespace sim {
namespace {

constexpr size_t kListHeaderSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
constexpr size_t kPackageHeaderSize = sizeof(EFI_HII_PACKAGE_HEADER);
constexpr size_t kStringHeaderFixed = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);

// A cursor over size bytes. The reads check nothing themselves, so callers ask Has first; at never
// passes size, which keeps size - at from wrapping.
struct Reader {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  bool Has(size_t n) const { return n <= size - at; }
  uint8_t U8() { return data[at++]; }
  uint16_t U16() {
    // Low byte first and byte by byte, so any offset will do: 0x34, 0x12 reads as 0x1234.
    uint16_t v = static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
    at += 2;
    return v;
  }
  uint32_t U32() {
    uint32_t v;
    // Copied rather than dereferenced, because a block may put the value at an unaligned offset.
    std::memcpy(&v, data + at, 4);
    at += 4;
    return v;
  }
};

// The terminating zero is consumed but not stored. False means the bytes ended before it.
bool ReadUcs2(Reader &r, std::u16string &out) {
  out.clear();
  for (;;) {
    if (!r.Has(2)) return false;
    const char16_t c = r.U16();
    if (c == 0) return true;
    out.push_back(c);
  }
}

// Widens each byte to the code unit of the same value, 0x41 to U+0041, with the same ending rule
// as ReadUcs2.
bool ReadScsu(Reader &r, std::u16string &out) {
  out.clear();
  for (;;) {
    if (!r.Has(1)) return false;
    const uint8_t c = r.U8();
    if (c == 0) return true;
    out.push_back(c);
  }
}

// Walks the blocks with a running ID that starts at 1; strings take one ID each and skips take IDs
// without text. A string, a SKIP1 of 3 and another string give IDs 1 and 5 and a nextId of 6.
// Returns an empty text on success, else the reason for refusal.
std::string ParseStringBlocks(Reader r, HiiStringPackage &pkg) {
  uint16_t id = 1;
  auto add = [&](const std::u16string &text) -> bool {
    // 0xFFFE is the last ID given out, so id++ cannot wrap to 0 and nextId still fits in 16 bits.
    if (id == 0xFFFF) return false;
    pkg.strings[id++] = text;
    return true;
  };
  std::u16string text;
  for (;;) {
    if (!r.Has(1)) return "string blocks run past the package without an END block";
    // Extended blocks count their length from here, and error texts name this offset.
    const size_t blockAt = r.at;
    const uint8_t type = r.U8();
    bool ok = true;
    switch (type) {
      case EFI_HII_SIBT_END:
        pkg.nextId = id;
        return "";
      case EFI_HII_SIBT_STRING_UCS2_FONT:
      case EFI_HII_SIBT_STRING_SCSU_FONT:
        if (!r.Has(1)) return "truncated string block";
        // The font byte is stepped over; after it the block reads like its plain counterpart.
        r.U8();
        [[fallthrough]];
      case EFI_HII_SIBT_STRING_UCS2:
      case EFI_HII_SIBT_STRING_SCSU: {
        const bool ucs2 = type == EFI_HII_SIBT_STRING_UCS2 || type == EFI_HII_SIBT_STRING_UCS2_FONT;
        // The text is added only if it was read to its terminator, so a cut-off string takes no
        // ID.
        ok = (ucs2 ? ReadUcs2(r, text) : ReadScsu(r, text)) && add(text);
        break;
      }
      case EFI_HII_SIBT_STRINGS_UCS2_FONT:
      case EFI_HII_SIBT_STRINGS_SCSU_FONT:
        if (!r.Has(1)) return "truncated string block";
        r.U8();
        [[fallthrough]];
      case EFI_HII_SIBT_STRINGS_UCS2:
      case EFI_HII_SIBT_STRINGS_SCSU: {
        if (!r.Has(2)) return "truncated string block";
        const bool ucs2 = type == EFI_HII_SIBT_STRINGS_UCS2 || type == EFI_HII_SIBT_STRINGS_UCS2_FONT;
        // Stops at the first string that fails. A count of 0 adds nothing and is accepted.
        for (uint16_t n = r.U16(); ok && n > 0; --n) ok = (ucs2 ? ReadUcs2(r, text) : ReadScsu(r, text)) && add(text);
        break;
      }
      case EFI_HII_SIBT_DUPLICATE: {
        if (!r.Has(2)) return "truncated duplicate block";
        auto it = pkg.strings.find(r.U16());
        // The source must be an earlier ID that has a text; a skipped or later ID makes the block
        // malformed. Passing the stored text by reference works because inserting into a std::map
        // moves no existing entry.
        ok = it != pkg.strings.end() && add(it->second);
        break;
      }
      case EFI_HII_SIBT_SKIP2:
      case EFI_HII_SIBT_SKIP1: {
        if (!r.Has(type == EFI_HII_SIBT_SKIP2 ? 2 : 1)) return "truncated skip block";
        const uint32_t n = type == EFI_HII_SIBT_SKIP2 ? r.U16() : r.U8();
        // Summed in 32 bits, so the check sees the overflow before the cast. From ID 0xFFF0 a skip
        // of 0x0F is accepted and leaves no IDs, while 0x10 is refused.
        if (id + n > 0xFFFF) return "skip block runs past string ID 0xFFFE";
        id = static_cast<uint16_t>(id + n);
        break;
      }
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        const size_t lengthSize = type == EFI_HII_SIBT_EXT1 ? 1 : type == EFI_HII_SIBT_EXT2 ? 2 : 4;
        if (!r.Has(1 + lengthSize)) return "truncated extended block";
        r.U8();
        const size_t length = lengthSize == 1 ? r.U8() : lengthSize == 2 ? r.U16() : r.U32();
        // The length covers the type byte, the second type byte and the length field itself, so
        // the least is 3, 4 or 6 for EXT1, EXT2 and EXT4. The second test takes off what was
        // already read and requires the rest to fit in the package.
        if (length < 2 + lengthSize || length - (r.at - blockAt) > r.size - r.at) return "bad extended block length";
        r.at = blockAt + length;
        break;
      }
      default:
        return "unknown string block type " + Hex(type, 2) + " at package offset " + std::to_string(blockAt);
    }
    if (!ok) return "malformed string block at package offset " + std::to_string(blockAt);
  }
}

std::string ParseStringPackage(const uint8_t *pkg, size_t length, HiiStringPackage &out) {
  // Guarantees that both header fields copied below, and at least one language byte, lie inside
  // the package.
  if (length < kStringHeaderFixed + 1) return "string package shorter than its header";
  uint32_t hdrSize, infoOffset;
  std::memcpy(&hdrSize, pkg + offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize), 4);
  std::memcpy(&infoOffset, pkg + offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset), 4);
  if (hdrSize <= kStringHeaderFixed || hdrSize > length) return "string package HdrSize " + std::to_string(hdrSize);
  // An offset equal to the length passes here but leaves no bytes, so ParseStringBlocks refuses it
  // for its missing END block.
  if (infoOffset < hdrSize || infoOffset > length) return "string package StringInfoOffset " + std::to_string(infoOffset);
  const char *language = reinterpret_cast<const char *>(pkg + kStringHeaderFixed);
  const size_t maxLanguage = hdrSize - kStringHeaderFixed;
  // The search stops at HdrSize, so a tag without a NUL comes back as maxLanguage and is refused
  // rather than read on into the string blocks.
  const size_t languageLength = strnlen(language, maxLanguage);
  if (languageLength == maxLanguage || languageLength == 0) return "string package language is not a NUL-terminated tag";
  out.language.assign(language, languageLength);
  return ParseStringBlocks(Reader{pkg + infoOffset, length - infoOffset}, out);
}

EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL *, const EFI_HII_PACKAGE_LIST_HEADER *list,
                                 EFI_HANDLE driverHandle, EFI_HII_HANDLE *handle) {
  return Serve(Svc("HiiDatabase.NewPackageList"), [&] {
    if (list == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
    std::string error;
    EFI_HII_HANDLE h = P().Find<HiiModel>()->Add(reinterpret_cast<const uint8_t *>(list), driverHandle, error);
    if (h == nullptr) {
      P().Flag(MisuseId::HiiPackageListRefused, {.service = "HiiDatabase.NewPackageList"},
               "NewPackageList refused the package list: " + error);
      return EFI_INVALID_PARAMETER;
    }
    *handle = h;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE) {
  return Serve(Svc("HiiDatabase.RemovePackageList"), [] { return EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI UnmodelledDatabaseService() {
  return Serve(Svc("HiiDatabase.(unmodelled)"), [] { return EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI UnmodelledListPackageLists(const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *, UINTN *,
                                             EFI_HII_HANDLE *) {
  return UnmodelledDatabaseService();
}

}  // namespace

// Builds the list aside and stores it only when every package has passed, so a refusal leaves the
// database as it was. The handle is the address of the HiiPackageList, which stays put when lists_
// grows because the vector holds pointers.
EFI_HII_HANDLE HiiModel::Add(const uint8_t *list, EFI_HANDLE driverHandle, std::string &error) {
  uint32_t length;
  std::memcpy(&length, list + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), 4);
  // Also keeps length - at from wrapping on the first pass of the loop.
  if (length < kListHeaderSize + kPackageHeaderSize) {
    error = "PackageLength " + std::to_string(length) + " leaves no room for an END package";
    return nullptr;
  }
  auto pl = std::make_unique<HiiPackageList>();
  std::memcpy(&pl->guid, list, sizeof pl->guid);
  for (const auto &other : lists_) {
    if (SameGuid(other->guid, pl->guid)) {
      error = "a package list with GUID " + GuidText(pl->guid) + " is already registered";
      return nullptr;
    }
  }
  // Packages are parsed from this copy, so nothing kept refers to the caller's buffer.
  pl->raw.assign(list, list + length);
  pl->driverHandle = driverHandle;
  size_t at = kListHeaderSize;
  for (;;) {
    if (length - at < kPackageHeaderSize) {
      error = "the list ends without an END package";
      return nullptr;
    }
    uint32_t lengthAndType;
    std::memcpy(&lengthAndType, pl->raw.data() + at, 4);
    const uint32_t pkgLength = HiiPackageLength(lengthAndType);
    const uint8_t type = HiiPackageType(lengthAndType);
    // The lower bound makes each pass move forward, as a length of 0 would loop forever; the upper
    // bound keeps at from passing length.
    if (pkgLength < kPackageHeaderSize || pkgLength > length - at) {
      error = "package at list offset " + std::to_string(at) + " has length " + std::to_string(pkgLength);
      return nullptr;
    }
    if (type == EFI_HII_PACKAGE_END) {
      // END has to finish exactly at PackageLength, so bytes after it are refused.
      if (at + pkgLength != length) {
        error = "END package at list offset " + std::to_string(at) + " before the list's end " + std::to_string(length);
        return nullptr;
      }
      break;
    }
    if (type == EFI_HII_PACKAGE_STRINGS) {
      HiiStringPackage pkg;
      const std::string e = ParseStringPackage(pl->raw.data() + at, pkgLength, pkg);
      if (!e.empty()) {
        error = e + " (package at list offset " + std::to_string(at) + ")";
        return nullptr;
      }
      pl->strings.push_back(std::move(pkg));
    }
    // Packages of other types are stepped over here and survive only in raw.
    at += pkgLength;
  }
  lists_.push_back(std::move(pl));
  return lists_.back().get();
}

// Compares addresses without dereferencing the handle, so a null or unknown one simply gives
// nullptr.
HiiPackageList *HiiModel::Find(EFI_HII_HANDLE handle) {
  for (const auto &l : lists_) {
    if (l.get() == handle) return l.get();
  }
  return nullptr;
}

void InitHiiDatabase(EFI_HII_DATABASE_PROTOCOL &db) {
  db.NewPackageList = NewPackageList;
  db.RemovePackageList = RemovePackageList;
  db.ListPackageLists = UnmodelledListPackageLists;
  // The stub reads no arguments, so one function can fill slots of different signatures.
  // ListPackageLists is a typed member and needs its own wrapper.
  void *unmodelled = reinterpret_cast<void *>(&UnmodelledDatabaseService);
  for (VOID **slot : {&db.UpdatePackageList, &db.ExportPackageLists, &db.RegisterPackageNotify,
                      &db.UnregisterPackageNotify, &db.FindKeyboardLayouts, &db.GetKeyboardLayout,
                      &db.SetKeyboardLayout, &db.GetPackageListHandle}) {
    *slot = unmodelled;
  }
}

}  // namespace sim
