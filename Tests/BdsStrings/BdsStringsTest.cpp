// The boot-manager string package as the HII database receives it, the version
// strings read from flash, language handling and the shared-state record.
#include <gtest/gtest.h>

#include <cstring>

#include "Host/Platform/Simulation.h"
#include "Host/Report/Status.h"
#include "Host/FlashMap/FlashImage.h"
#include "Host/Firmware/Hii.h"
#include "Host/FlashMap/Scenario.h"
#include "Library/BdsStringsLib.h"
#include "Pi/Hob.h"
#include "Tests/DriverGlobals.h"

namespace {

// Builds the scenario text for a 1 MiB flash. The versionsToml line belongs to the region table,
// so it is dropped along with the region when withVersionRegion is false.
std::string VersionFlash(const std::string &versionsToml, bool withVersionRegion = true) {
  std::string t = "[flash]\nsize = 0x100000\n";
  if (withVersionRegion) t += "[[flash.region]]\ntype = \"version\"\noffset = 0x8000\nsize = 0x200\n" + versionsToml + "\n";
  return t;
}

const sim::HiiPackageList *Registered(sim::Simulation &sim) {
  for (const auto &l : sim.platform().Find<sim::HiiModel>()->Lists()) {
    if (sim::SameGuid(l->guid, gBdsStringPackageListGuid)) return l.get();
  }
  return nullptr;
}

std::u16string Text(sim::Simulation &sim, const char *language, uint16_t id) {
  std::u16string t;
  const sim::HiiPackageList *l = Registered(sim);
  if (l == nullptr) return u"<no list>";
  if (EFI_ERROR(sim.platform().Find<sim::HiiModel>()->GetText(const_cast<sim::HiiPackageList *>(l), language, id, t))) return u"<none>";
  return t;
}

// The package bytes as the UEFI string package format lays them out.
void PutU16(std::vector<uint8_t> &b, uint16_t v) {
  // Low byte first: 0x1234 is stored as 34 12. PutU32 builds on this and writes the low half first
  // for the same little-endian order.
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void PutU32(std::vector<uint8_t> &b, uint32_t v) {
  PutU16(b, static_cast<uint16_t>(v));
  PutU16(b, static_cast<uint16_t>(v >> 16));
}

// Indexed by string ID minus one. The nullptr entries are IDs 13 to 15, whose text is not fixed
// here and is checked separately.
const char16_t *const kEnglish[32] = {
    u"English", u"EFI Floppy", u"EFI DVD/CDROM", u"EFI Hard Drive", u"EFI USB Device", u"EFI SCSI Device",
    u"EFI ISCSI Device", u"EFI SD/MMC Card", u"EFI Embedded MMC Device", u"EFI Misc Device", u"EFI Network",
    u"Missing String", nullptr, nullptr, nullptr, u"BIOS Version", u"BIOS Build Date", u"Processor Type",
    u"System Memory Speed",
    u"Do you want to recovery ROM part? (Caution: Not every OS is bootable in Recovery Mode.)", u"Flash Status",
    u"YES,this choice will flash Rom part.", u"NO, abort Recovery mode and restart system.", u"Rebooting !",
    u"% of the system memory tested OK", u"Boot Succeeded - ", u" has been blocked by the current security policy.",
    u"Execution of the selected file has been blocked by the current security policy.", u" boot failed.",
    u"Execution of the selected file boot failed.", u"Press Esc for boot options",
    u"Esc is pressed. Go to boot options."};

// Works in two passes: it first walks the string blocks to collect the 32 texts, then rebuilds the
// whole package from those texts and compares it with the driver's bytes. The second pass catches
// wrong headers, stray bytes and a missing end block.
TEST(BootManagerStrings, EnglishPackageIsLaidOutByteForByte) {
  sim::Simulation sim(sim::DefaultScenario());
  const auto &array = DRIVER_VAR(sim.image(), BootManagerStrings);
  const uint8_t *bytes = array.Bytes;
  uint32_t total, enLength;
  std::memcpy(&total, bytes, 4);
  // The leading length word counts itself as well as the package that follows it.
  EXPECT_EQ(total, sizeof array.Bytes);
  std::memcpy(&enLength, bytes + 4, 4);

  // Placeholders (IDs 13 to 15) are the driver's own; take them from the package.
  std::vector<std::u16string> texts;
  // Skips the array's length word and the 52-byte string package header: 4 bytes of package
  // header, two 4-byte offsets, a 32-byte language window, a 2-byte name ID and the 6 bytes of
  // "en-US" with its terminator.
  size_t at = 4 + 52;
  for (int id = 1; id <= 32; ++id) {
    EXPECT_EQ(bytes[at], EFI_HII_SIBT_STRING_UCS2) << "ID " << id;
    std::u16string t;
    // Steps over the block type byte, then reads two bytes at a time. Units are put together from
    // bytes because the text may start at an odd offset.
    for (at += 1;; at += 2) {
      const char16_t c = static_cast<char16_t>(bytes[at] | (bytes[at + 1] << 8));
      if (c == 0) break;
      t.push_back(c);
    }
    // The loop leaves at on the terminator, so this moves it to the type byte of the next block.
    at += 2;
    if (kEnglish[id - 1] != nullptr) {
      EXPECT_EQ(t, kEnglish[id - 1]) << "ID " << id;
    }
    texts.push_back(t);
  }
  // The digit follows from the ID: 13 gives '0' + 2, so ID 13 must mention "version string 2", and
  // ID 15 must mention "version string 4".
  for (int id = 13; id <= 15; ++id) {
    EXPECT_NE(texts[id - 1].find(u"version string " + std::u16string(1, char16_t(u'0' + id - 11))), std::u16string::npos)
        << "the placeholder of ID " << id << " says what it stands for";
  }

  std::vector<uint8_t> expect;
  std::vector<uint8_t> blocks;
  for (const auto &t : texts) {
    blocks.push_back(EFI_HII_SIBT_STRING_UCS2);
    for (char16_t c : t) PutU16(blocks, c);
    PutU16(blocks, 0);
  }
  blocks.push_back(EFI_HII_SIBT_END);
  // A package header packs a 24-bit length and an 8-bit type into one dword. The length covers the
  // 52 header bytes and all blocks, including the end block.
  PutU32(expect, static_cast<uint32_t>(52 + blocks.size()) | (EFI_HII_PACKAGE_STRINGS << 24));
  PutU32(expect, 52);
  PutU32(expect, 52);
  expect.insert(expect.end(), 32, 0);
  // The language's printable name is string ID 1, which is "English" in this package.
  PutU16(expect, 1);
  for (char c : std::string("en-US")) expect.push_back(static_cast<uint8_t>(c));
  expect.push_back(0);
  expect.insert(expect.end(), blocks.begin(), blocks.end());
  // The mask removes the type byte. This must be an ASSERT: the next line reads expect.size()
  // bytes from the driver's array, so the lengths have to agree first.
  ASSERT_EQ(enLength & 0xFFFFFF, expect.size());
  EXPECT_EQ(std::vector<uint8_t>(bytes + 4, bytes + 4 + expect.size()), expect);
}

TEST(BootManagerStrings, ChinesePackageSkipsTheIdsItHasNoTextFor) {
  // Without a version region start-up sets no string, so the list is the package as registered.
  sim::Scenario s = sim::DefaultScenario();
  s.Part<sim::FlashSpec>().present = false;
  sim::Simulation sim(s);
  sim.Start();
  const sim::HiiPackageList *list = Registered(sim);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->strings.size(), 2u);
  const sim::HiiStringPackage &zh = list->strings[1];
  EXPECT_EQ(zh.language, "zh-TW");
  EXPECT_EQ(zh.nextId, 33) << "the second SKIP2 covers IDs 31 and 32";
  std::vector<uint16_t> ids;
  for (const auto &[id, text] : zh.strings) ids.push_back(id);
  std::vector<uint16_t> expected = {1};
  for (uint16_t id = 16; id <= 30; ++id) expected.push_back(id);
  EXPECT_EQ(ids, expected);
  for (uint16_t id : {1, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26}) {
    const std::u16string &t = zh.strings.at(id);
    bool wide = false;
    for (char16_t c : t) {
      if (c == WIDE_CHAR) wide = true;
      else if (c == NARROW_CHAR) wide = false;
      else if (c >= 0x2E80) {
        EXPECT_TRUE(wide) << "ID " << id << ": a Chinese character outside a wide run";
      }
    }
    EXPECT_FALSE(wide) << "ID " << id << " ends narrow";
    EXPECT_NE(t.find(WIDE_CHAR), std::u16string::npos) << "ID " << id;
  }
  for (uint16_t id = 27; id <= 30; ++id) EXPECT_EQ(zh.strings.at(id), kEnglish[id - 1]);
}

TEST(BootManagerStrings, PackageListHasTheGuidLengthAndEndPackage) {
  sim::Simulation sim(sim::DefaultScenario());
  sim.Start();
  const sim::HiiPackageList *list = Registered(sim);
  ASSERT_NE(list, nullptr);
  const auto &array = DRIVER_VAR(sim.image(), BootManagerStrings);
  const std::vector<uint8_t> &raw = list->raw;
  // The list adds a 20-byte header (16-byte GUID and 4-byte length) and a 4-byte end package, 24
  // in all, while the array's own 4-byte length word is not copied.
  ASSERT_EQ(raw.size(), 24 + sizeof array.Bytes - 4);
  uint32_t length;
  // The list length sits right behind the 16-byte GUID.
  std::memcpy(&length, raw.data() + 16, 4);
  EXPECT_EQ(length, raw.size());
  EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 20, raw.end() - 4),
            std::vector<uint8_t>(array.Bytes + 4, array.Bytes + sizeof array.Bytes));
  // The end package is a bare header: length 4 in the low 24 bits and type 0xDF in the top byte.
  EXPECT_EQ(std::vector<uint8_t>(raw.end() - 4, raw.end()), (std::vector<uint8_t>{0x04, 0x00, 0x00, 0xDF}));
  EXPECT_EQ(list->driverHandle, sim.platform().imageHandle);
  EXPECT_TRUE(sim.Leaks().empty()) << "the list buffer is freed once the database has its copy";
}

// One flash content with the texts expected afterwards. An expected text equal to kPlaceholder
// means that start-up must not replace that string.
struct VersionCase {
  const char *name;
  std::string toml;
  std::u16string id13, id14, id15;  // en-US and zh-TW alike
};

// A marker for the table, not a text the driver holds. It stands for different results by
// language: en-US keeps its built-in placeholder, while zh-TW has no string at all.
const std::u16string kPlaceholder = u"<placeholder>";

class VersionStrings : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionStrings, ReplaceIds13To15InBothLanguages) {
  const VersionCase &c = GetParam();
  sim::Simulation sim(sim::LoadScenarioText(c.toml));
  sim.Start();
  const std::u16string want[3] = {c.id13, c.id14, c.id15};
  for (const char *lang : {"en-US", "zh-TW"}) {
    for (int i = 0; i < 3; ++i) {
      const std::u16string got = Text(sim, lang, static_cast<uint16_t>(13 + i));
      if (want[i] == kPlaceholder) {
        if (std::string(lang) == "en-US") EXPECT_NE(got.find(u"version string"), std::u16string::npos) << 13 + i;
        else EXPECT_EQ(got, u"<none>") << "zh-TW skips ID " << 13 + i;
      } else {
        EXPECT_EQ(got, want[i]) << lang << " ID " << 13 + i;
      }
    }
  }
}

// With the terminator, 31 characters fill 32 places and still reach the string, while 32
// characters need 33 and leave the placeholder standing.
const std::string k31(31, 'A');
const std::string k32(32, 'B');

// The three versions entries end up in IDs 13, 14 and 15 in that order. An empty entry is a valid
// version and sets an empty text, unlike a missing one. In SignedWidening the bytes are extended
// as signed characters, so 0x80 becomes U+FF80 and 0xFF becomes U+FFFF, while 0x41 stays 'A'.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionStrings,
    testing::Values(
        VersionCase{"ThreeStrings", VersionFlash(R"(versions = ["RVN1.05", "AGESA 1.0.0.8", "EC 2.14"])"), u"RVN1.05",
                    u"AGESA 1.0.0.8", u"EC 2.14"},
        VersionCase{"ThirtyOneFitsThirtyTwoDoesNot", VersionFlash("versions = [\"x\", \"\", \"" + k32 + "\"]"), u"x",
                    u"", kPlaceholder},
        VersionCase{"ThirtyOneCharacters", VersionFlash("versions = [\"a\", \"b\", \"" + k31 + "\"]"), u"a", u"b",
                    std::u16string(k31.begin(), k31.end())},
        // Erased flash (0xFF) after the bytes: strings 3 and 4 have no end inside the region.
        VersionCase{"SignedWidening", VersionFlash(R"(bytes = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 41 80 FF 00")"),
                    u"\u0041\uFF80\uFFFF", kPlaceholder, kPlaceholder},
        VersionCase{"NoVersionRegion", VersionFlash("", false), kPlaceholder, kPlaceholder, kPlaceholder},
        VersionCase{"AfterNoMap", "[flash]\npresent = false\n", kPlaceholder, kPlaceholder, kPlaceholder}),
    [](const auto &info) { return std::string(info.param.name); });

// Another component's secret in a HOB, and a version entry whose offset wraps from the
// flash base to just before it: the region lies outside the flash window, so no version
// string is read and IDs 13 to 15 keep their placeholders.
TEST(VersionStrings, AVersionRegionOutsideTheFlashReadsNothing) {
  const std::string hob = "[[hob]]\nguid = \"8E1B2D0C-5F3A-4C11-9D7E-2A6B4C8D0E1F\"\n"
                          "data = \"53 45 43 52 45 54 2D 4B 45 59 00 00 00 00 00 00\"\n";
  const auto secretAt = [&](sim::Simulation &sim) {
    const auto *h = static_cast<const uint8_t *>(sim.platform().FindConfigurationTable(gEfiHobListGuid));
    for (uint16_t type; (type = static_cast<uint16_t>(h[0] | h[1] << 8)) != EFI_HOB_TYPE_END_OF_HOB_LIST;
         h += h[2] | h[3] << 8) {
      if (type == EFI_HOB_TYPE_GUID_EXTENSION && std::memcmp(h + 24, "SECRET", 6) == 0) return h + 24;
    }
    return static_cast<const uint8_t *>(nullptr);
  };
  const uint8_t *secret = nullptr;
  uint64_t offset = 0;
  {
    sim::Simulation learn(sim::LoadScenarioText(hob + VersionFlash("")));
    secret = secretAt(learn);
    ASSERT_NE(secret, nullptr);
    offset = reinterpret_cast<uint64_t>(secret) - 14 - learn.platform().Find<sim::FlashImage>()->base;
  }
  sim::Simulation first(sim::LoadScenarioText(hob + "[flash]\nsize = 0x100000\n[[flash.region]]\ntype = \"version\"\n"
                                              "offset = " + std::to_string(static_cast<int64_t>(offset)) +
                                              "\nsize = 0x100\n"));
  ASSERT_EQ(secretAt(first), secret) << "the same board places the HOB at the same address";
  ASSERT_EQ(first.Start().outcome, sim::Outcome::Completed);
  for (const char *lang : {"en-US", "zh-TW"}) {
    for (uint16_t id = 13; id <= 15; ++id) {
      const std::u16string got = Text(first, lang, id);
      EXPECT_EQ(got.find(u"SECRET"), std::u16string::npos) << lang << " " << id;
      if (std::string(lang) == "en-US") EXPECT_NE(got.find(u"version string"), std::u16string::npos) << id;
      else EXPECT_EQ(got, u"<none>") << id;
    }
  }
  for (const sim::Misuse &m : first.platform().misuse) EXPECT_NE(m.allowedBecause, nullptr) << m.text;
}

// Pins down the order of the checks. Index 1 gives EFI_NOT_FOUND without a region but
// EFI_INVALID_PARAMETER with one, so the region is looked up before the index is judged.
TEST(GetFlashVersionString, ChecksInOrderAndReportsTheSizeNeeded) {
  struct Case {
    bool region;
    UINT32 index;
    UINTN capacity;
    EFI_STATUS status;
    // The size after the call, in characters with the terminator: "RVN1.05" gives 7 + 1 = 8, the
    // empty string 1 and the 32-character string 33. The lookup and index errors leave the
    // caller's value as it was.
    UINTN size;
  };
  const Case cases[] = {
      {true, 1, 32, EFI_INVALID_PARAMETER, 32},  {true, 5, 32, EFI_INVALID_PARAMETER, 32},
      {false, 1, 32, EFI_NOT_FOUND, 32},         {false, 2, 32, EFI_NOT_FOUND, 32},
      {true, 4, 32, EFI_BUFFER_TOO_SMALL, 33},   {true, 4, 33, EFI_SUCCESS, 33},
      {true, 3, 1, EFI_SUCCESS, 1},              {true, 2, 32, EFI_SUCCESS, 8},
  };
  for (const Case &c : cases) {
    sim::Simulation sim(sim::LoadScenarioText(VersionFlash("versions = [\"RVN1.05\", \"\", \"" + k32 + "\"]", c.region)));
    sim.Start();
    CHAR16 buffer[40];
    // The fill makes any write visible. The array has 40 places, more than the largest capacity in
    // the table, 33.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    UINTN size = c.capacity;
    EFI_STATUS s = 0;
    sim.Run("read", [&] { s = DRIVER_FN(sim.image(), GetFlashVersionString)(c.index, &size, buffer); });
    EXPECT_EQ(s, c.status) << "index " << c.index << " region " << c.region << " capacity " << c.capacity;
    EXPECT_EQ(size, c.size) << "index " << c.index << " capacity " << c.capacity;
    if (s == EFI_BUFFER_TOO_SMALL) {
      EXPECT_EQ(buffer[0], u'#') << "the buffer is left alone";
    }
    if (s == EFI_SUCCESS) {
      EXPECT_EQ(buffer[size - 1], 0);
    }
  }
}

TEST(BdsSetStringInAllLanguages, SkipsUefiPrivateTagsAndCreatesNewStrings) {
  sim::Simulation sim(sim::DefaultScenario());
  sim.Start();
  sim::HiiPackageList *list = const_cast<sim::HiiPackageList *>(Registered(sim));
  ASSERT_NE(list, nullptr);
  EFI_STRING_ID newId = 0, setId = 0, onlyPrivate = 0;
  sim.Run("strings", [&] {
    // ID 0 asks for a new string. IDs 1 to 32 are taken, so the first language hands out 33 and
    // the other languages must store the text under that same ID.
    newId = DRIVER_FN(sim.image(), BdsSetStringInAllLanguages)(list, 0, u"Fresh");
    // A private configuration-language package appears after zh-TW.
    list->strings.push_back({"x-UEFI-AMI", {}, list->strings[0].nextId});
    setId = DRIVER_FN(sim.image(), BdsSetStringInAllLanguages)(list, 16, u"Firmware");
  });
  EXPECT_EQ(newId, 33);
  EXPECT_EQ(Text(sim, "en-US", 33), u"Fresh");
  EXPECT_EQ(Text(sim, "zh-TW", 33), u"Fresh") << "later languages receive the new ID through SetString";
  EXPECT_EQ(setId, 16);
  EXPECT_EQ(Text(sim, "zh-TW", 16), u"Firmware");
  EXPECT_EQ(list->strings[2].strings.count(16), 0u) << "the x-UEFI package is left alone";

  // Drops en-US and zh-TW so that the x-UEFI package is the only one left. No language may then
  // take the string, and the expected result is 0, which is not a valid string ID.
  list->strings.erase(list->strings.begin(), list->strings.begin() + 2);
  sim.Run("only private", [&] { onlyPrivate = DRIVER_FN(sim.image(), BdsSetStringInAllLanguages)(list, 16, u"X"); });
  EXPECT_EQ(onlyPrivate, 0);
  EXPECT_TRUE(sim.Leaks().empty());
}

TEST(BdsSetStringInAllLanguages, AFailingSetStringStopsBeforeTheNextLanguage) {
  sim::Scenario s = sim::LoadScenarioText(VersionFlash(R"(versions = ["A", "B", "C"])"));
  // Makes the first SetString call fail, which is the one for ID 13 in en-US. The zh-TW call for
  // ID 13 is then skipped, and the work goes on with ID 14.
  s.faults.push_back({"HiiString.SetString", 1, EFI_OUT_OF_RESOURCES});
  sim::Simulation sim(s);
  sim.Start();
  EXPECT_NE(Text(sim, "en-US", 13), u"A");
  EXPECT_EQ(Text(sim, "zh-TW", 13), u"<none>") << "zh-TW comes after the failing en-US";
  EXPECT_EQ(Text(sim, "zh-TW", 14), u"B") << "the next ID is tried all the same";
}

// One way set-up can go. The field sharedState says whose record mBdsSharedState must point to,
// registered whether the string list reached the HII database, and awaitedFound whether the
// awaited protocol's interface was picked up.
struct SetUpCase {
  const char *name;
  std::string toml;
  std::vector<sim::FaultSpec> faults;
  const char *sharedState;  // "driver", "other", "none"
  bool registered;
  bool awaitedFound;
};

class BdsSetUp : public testing::TestWithParam<SetUpCase> {};

TEST_P(BdsSetUp, SharedStateRegistrationAndNotification) {
  const SetUpCase &c = GetParam();
  sim::Scenario s = sim::LoadScenarioText(c.toml);
  s.faults = c.faults;
  sim::Simulation sim(s);
  sim.Start();
  BDS_SHARED_STATE *state = DRIVER_VAR(sim.image(), mBdsSharedState);
  const std::string which = c.sharedState;
  if (which == "none") {
    EXPECT_EQ(state, nullptr);
  } else {
    ASSERT_NE(state, nullptr);
    void *found = nullptr;
    ASSERT_EQ(sim.platform().protocols.Locate(gBdsSharedStateProtocolGuid, nullptr, &found), EFI_SUCCESS);
    // The published interface must be the very record the driver uses, not a second copy, because
    // other drivers reach the state through the protocol.
    EXPECT_EQ(found, state);
    if (which == "driver") {
      EXPECT_EQ(std::vector<uint8_t>(state->Flags, state->Flags + 5), (std::vector<uint8_t>{0, 0, 1, 1, 0}));
      // The OR is zero only when both values are zero.
      EXPECT_EQ(state->Values[0] | state->Values[1], 0u);
      // A list head whose two links point back to itself is an empty list. Null links would break
      // the first insertion or walk.
      EXPECT_EQ(state->ListForwardLink, &state->ListForwardLink);
      EXPECT_EQ(state->ListBackLink, &state->ListForwardLink);
    } else {
      // A record set up by this driver has 0 in Flags[0], so a surviving 0x5A shows that the
      // existing record was not initialised again.
      EXPECT_EQ(state->Flags[0], 0x5A) << "another driver's record is reused unchanged";
    }
  }
  EXPECT_EQ(Registered(sim) != nullptr, c.registered);
  EXPECT_EQ(DRIVER_VAR(sim.image(), mBdsAwaitedProtocol) != nullptr, c.awaitedFound);
  // Matters most for the failing cases: a record that was allocated but could not be installed has
  // to be given back.
  EXPECT_TRUE(sim.Leaks().empty());
}

// A failure to allocate or install the shared state ends set-up early, so the strings are not
// registered either. Failures on the HII side come later and leave the shared state in place.
INSTANTIATE_TEST_SUITE_P(
    Table, BdsSetUp,
    testing::Values(SetUpCase{"Fresh", "", {}, "driver", true, false},
                    SetUpCase{"FoundAndAwaitedPresent",
                              "[bds]\nshared_state_installed = true\nawaited_protocol = \"present\"\n",
                              {},
                              "other",
                              true,
                              true},
                    SetUpCase{"NoPool", "", {{"AllocatePool", 1, EFI_OUT_OF_RESOURCES, "BdsStringsInitialize"}}, "none", false, false},
                    SetUpCase{"InstallFails", "", {{"InstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES, "BdsStringsInitialize"}}, "none",
                              false, false},
                    SetUpCase{"NoHiiString", "[hii]\nstring = false\n", {}, "driver", false, false},
                    SetUpCase{"NoHiiDatabase", "[hii]\ndatabase = false\n", {}, "driver", false, false},
                    SetUpCase{"ListRefused", "", {{"HiiDatabase.NewPackageList", 1, EFI_OUT_OF_RESOURCES}}, "driver",
                              false, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BdsStrings, AwaitedProtocolInstalledLaterIsPickedUpOnceAndTheFinaliserDoesNotCloseTwice) {
  sim::Simulation sim(sim::DefaultScenario());
  sim.Start();
  ASSERT_NE(DRIVER_VAR(sim.image(), mBdsAwaitedProtocolEvent), nullptr);
  // Only the address matters: it serves as the interface pointer that the driver must pick up.
  static uint64_t awaited = 0;
  sim.Run("awaited protocol installed", [&] { sim.platform().InstallComponentProtocol(gBdsAwaitedProtocolGuid, &awaited, "bm"); });
  EXPECT_EQ(DRIVER_VAR(sim.image(), mBdsAwaitedProtocol), &awaited);
  // A copy of the count, taken after the notification has run. The lookup with at() also demands
  // that CloseEvent was called at least once by now.
  const auto closes = sim.platform().CallCounts().at("CloseEvent");
  sim.Run("finaliser", [&] { DRIVER_FN(sim.image(), BdsStringsFinalize)(); });
  EXPECT_EQ(sim.platform().CallCounts().at("CloseEvent"), closes);
}

// Its first run comes before the set-up has returned: a protocol already installed
// closes the event then, and neither the driver nor a failed entry's finaliser holds on
// to the closed event.
TEST(BdsStrings, AwaitedProtocolPresentAtStartUpClosesTheEventOnceAlsoAfterAFailedEntry) {
  // Both passes expect the same end state: interface found, event pointer cleared. The failing
  // pass also runs the finaliser, which must see the null event and leave it alone.
  for (const bool entryFails : {false, true}) {
    SCOPED_TRACE(entryFails ? "entry fails" : "entry succeeds");
    sim::Scenario s = sim::LoadScenarioText("[bds]\nawaited_protocol = \"present\"\n");
    if (entryFails) s.faults.push_back({"InstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES, "DisplayConfigEntryPoint"});
    sim::Simulation sim(s);
    ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
    EXPECT_NE(DRIVER_VAR(sim.image(), mBdsAwaitedProtocol), nullptr);
    EXPECT_EQ(DRIVER_VAR(sim.image(), mBdsAwaitedProtocolEvent), nullptr);
    // The pointers alone would not reveal a second close of the same event, so the trace is
    // searched for faults as well.
    for (const auto &e : sim.platform().trace.Events()) EXPECT_NE(e.kind, sim::TraceKind::Fault) << e.text;
  }
}

TEST(BdsAddPackages, AnArrayWithoutPackagesIsNotRegistered) {
  sim::Simulation sim(sim::DefaultScenario());
  sim.Start();
  static const uint8_t empty[4] = {4, 0, 0, 0};
  EFI_HII_HANDLE h = reinterpret_cast<EFI_HII_HANDLE>(1);
  const EFI_GUID other = MakeGuid("11111111-2222-3333-4444-555555555555");
  sim.Run("add", [&] { h = DRIVER_FN(sim.image(), BdsAddPackages)(&other, nullptr, empty, nullptr); });
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(sim.platform().Find<sim::HiiModel>()->Lists().size(), 1u);
}

}  // namespace
