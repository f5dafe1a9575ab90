// HII string protocol over the model's string tables: GetLanguages, NewString,
// SetString and GetString answer as the UEFI specification describes them.
#include <algorithm>
#include <cctype>

#include "Hii.h"
#include "Host/Firmware/Hii.h"
#include "Service.h"

namespace sim {

// Defined in HiiDatabase.cpp and not declared in Hii.h; the HiiModel constructor calls it to fill
// the database table.
void InitHiiDatabase(EFI_HII_DATABASE_PROTOCOL &db);

namespace {

// Copies code units unchanged up to the zero, so s must be non-null and terminated; callers check
// for null first.
std::u16string Ucs2(const CHAR16 *s) {
  std::u16string out;
  while (*s != 0) out.push_back(*s++);
  return out;
}

// The first match wins if a list holds two packages for one language.
HiiStringPackage *FindLanguage(HiiPackageList &list, const std::string &language) {
  for (auto &p : list.strings) {
    if (SameLanguage(p.language, language)) return &p;
  }
  return nullptr;
}

// Takes the highest nextId of all languages, so the ID is unused in each: packages at 4 and 7 give
// 7. A list without string packages gives 1.
uint16_t NextId(const HiiPackageList &list) {
  uint16_t next = 1;
  for (const auto &p : list.strings) next = std::max(next, p.nextId);
  return next;
}

EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE packageList, EFI_STRING_ID *stringId,
                            const CHAR8 *language, const CHAR16 *languageName, const CHAR16 *string,
                            const EFI_FONT_INFO *) {
  return Serve(Svc("HiiString.NewString"), [&] {
    if (stringId == nullptr || language == nullptr || string == nullptr) return EFI_INVALID_PARAMETER;
    HiiPackageList *list = P().Find<HiiModel>()->Find(packageList);
    if (list == nullptr) return EFI_NOT_FOUND;
    const uint16_t id = NextId(*list);
    if (id == 0xFFFF) return EFI_OUT_OF_RESOURCES;
    HiiStringPackage *pkg = FindLanguage(*list, language);
    if (pkg == nullptr) {
      // A language the list has no package for gets a new one.
      list->strings.push_back({language, {}, 1});
      pkg = &list->strings.back();
      if (languageName != nullptr) pkg->strings[1] = Ucs2(languageName);
    }
    pkg->strings[id] = Ucs2(string);
    // The new ID is reserved in every language of the list.
    for (auto &p : list->strings) p.nextId = static_cast<uint16_t>(id + 1);
    *stringId = id;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL *, const CHAR8 *language, EFI_HII_HANDLE packageList,
                            EFI_STRING_ID stringId, CHAR16 *string, UINTN *stringSize, EFI_FONT_INFO **) {
  return Serve(Svc("HiiString.GetString"), [&] {
    if (stringId == 0 || language == nullptr || stringSize == nullptr || (string == nullptr && *stringSize != 0)) {
      return EFI_INVALID_PARAMETER;
    }
    std::u16string text;
    const EFI_STATUS s = P().Find<HiiModel>()->GetText(packageList, language, stringId, text);
    if (EFI_ERROR(s)) return s;
    const UINTN needed = (text.size() + 1) * sizeof(CHAR16);
    if (*stringSize < needed) {
      *stringSize = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::copy(text.begin(), text.end(), string);
    string[text.size()] = 0;
    *stringSize = needed;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE packageList, EFI_STRING_ID stringId,
                            const CHAR8 *language, const CHAR16 *string, const EFI_FONT_INFO *) {
  return Serve(Svc("HiiString.SetString"), [&] {
    if (language == nullptr || string == nullptr) return EFI_INVALID_PARAMETER;
    auto answer = [&](EFI_STATUS status) {
      P().Find<HiiModel>()->sets.push_back({packageList, language, stringId, Ucs2(string), status});
      return status;
    };
    HiiPackageList *list = P().Find<HiiModel>()->Find(packageList);
    if (list == nullptr) return answer(EFI_NOT_FOUND);
    HiiStringPackage *pkg = FindLanguage(*list, language);
    // An ID the package skips is still its own: setting it fills the gap.
    if (pkg == nullptr || stringId == 0 || stringId >= pkg->nextId) return answer(EFI_NOT_FOUND);
    pkg->strings[stringId] = Ucs2(string);
    return answer(EFI_SUCCESS);
  });
}

EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE packageList, CHAR8 *languages,
                               UINTN *languagesSize) {
  return Serve(Svc("HiiString.GetLanguages"), [&] {
    if (languagesSize == nullptr || (languages == nullptr && *languagesSize != 0)) return EFI_INVALID_PARAMETER;
    if (P().Find<HiiModel>()->Find(packageList) == nullptr) return EFI_NOT_FOUND;
    const std::string list = P().Find<HiiModel>()->Languages(packageList);
    const UINTN needed = list.size() + 1;
    if (*languagesSize < needed) {
      *languagesSize = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::copy(list.begin(), list.end(), languages);
    languages[list.size()] = '\0';
    *languagesSize = needed;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI GetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, const CHAR8 *, CHAR8 *,
                                        UINTN *) {
  return Serve(Svc("HiiString.GetSecondaryLanguages"), [] { return EFI_UNSUPPORTED; });
}

}  // namespace

// The tables hold free functions that ignore their protocol argument and reach the model through
// P().hii.
HiiModel::HiiModel() {
  InitHiiDatabase(database);
  string.NewString = NewString;
  string.GetString = GetString;
  string.SetString = SetString;
  string.GetLanguages = GetLanguages;
  string.GetSecondaryLanguages = GetSecondaryLanguages;
}

// Looks in the requested language first and writes text only on success. An ID that has a text
// only in another language gives EFI_INVALID_LANGUAGE; one without a text anywhere gives
// EFI_NOT_FOUND.
EFI_STATUS HiiModel::GetText(EFI_HII_HANDLE handle, const std::string &language, uint16_t id, std::u16string &text) {
  HiiPackageList *list = Find(handle);
  if (list == nullptr) return EFI_NOT_FOUND;
  if (HiiStringPackage *pkg = FindLanguage(*list, language)) {
    auto it = pkg->strings.find(id);
    if (it != pkg->strings.end()) {
      text = it->second;
      return EFI_SUCCESS;
    }
  }
  // Available, but not in this language.
  for (const auto &p : list->strings) {
    // Tests for a text rather than against nextId, so an ID that is merely skipped or reserved
    // does not count as available.
    if (p.strings.count(id)) return EFI_INVALID_LANGUAGE;
  }
  return EFI_NOT_FOUND;
}

// Joins the tags with semicolons in package order and keeps the first spelling of each: en-US,
// fr-FR and EN-us give "en-US;fr-FR".
std::string HiiModel::Languages(EFI_HII_HANDLE handle) {
  std::string out;
  HiiPackageList *list = Find(handle);
  if (list == nullptr) return out;
  std::vector<std::string> seen;
  for (const auto &p : list->strings) {
    if (std::any_of(seen.begin(), seen.end(), [&](const std::string &s) { return SameLanguage(s, p.language); })) {
      continue;
    }
    seen.push_back(p.language);
    if (!out.empty()) out += ';';
    out += p.language;
  }
  return out;
}

bool SameLanguage(const std::string &a, const std::string &b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, which a plain char
           // above 0x7F may be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Encodes each code unit in one, two or three bytes by its size: U+00E9 becomes C3 A9 and U+20AC
// becomes E2 82 AC.
std::string Utf8(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace sim
