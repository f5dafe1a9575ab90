// The boot manager's strings, en-US and zh-TW, laid out at compile time as two HII
// string packages behind a UINT32 total length. Every length field follows from the
// texts. Chinese runs sit between the wide-glyph (0xFFF1) and narrow-glyph (0xFFF0)
// controls so that a console renders them two cells wide.
#include "Library/BdsStringsLib.h"

namespace {

// Each language is a table of blocks, and a string's ID is simply its position, with skip blocks
// advancing the count for texts left untranslated. The size functions work out the length fields,
// and Build then emits the same layout byte by byte through Writer, so the two must change
// together. Everything runs at compile time. The result has the form BdsAddPackages expects: a
// length that counts itself, then the packages.
enum class BlockKind : UINT8 { String, Skip2 };

// Kind decides which of the other two members counts. Text is null in a skip block, so Kind must
// be tested before the text is measured.
struct StringBlock {
  BlockKind Kind;
  UINT16 SkipCount;
  const CHAR16 *Text;
};

constexpr StringBlock Text(const CHAR16 *T) { return {BlockKind::String, 0, T}; }
// Moves the ID counter on without giving text: after ID 1, Skip(14) makes the next string ID 16.
constexpr StringBlock Skip(UINT16 Count) { return {BlockKind::Skip2, Count, nullptr}; }

// IDs 1 to 32 in order.
constexpr StringBlock kEnglish[] = {
    Text(u"English"),
    Text(u"EFI Floppy"),
    Text(u"EFI DVD/CDROM"),
    Text(u"EFI Hard Drive"),
    Text(u"EFI USB Device"),
    Text(u"EFI SCSI Device"),
    Text(u"EFI ISCSI Device"),
    Text(u"EFI SD/MMC Card"),
    Text(u"EFI Embedded MMC Device"),
    Text(u"EFI Misc Device"),
    Text(u"EFI Network"),
    Text(u"Missing String"),
    Text(u"<version string 2 not read>"),
    Text(u"<version string 3 not read>"),
    Text(u"<version string 4 not read>"),
    Text(u"BIOS Version"),
    Text(u"BIOS Build Date"),
    Text(u"Processor Type"),
    Text(u"System Memory Speed"),
    Text(u"Do you want to recovery ROM part? (Caution: Not every OS is bootable in Recovery Mode.)"),
    Text(u"Flash Status"),
    Text(u"YES,this choice will flash Rom part."),
    Text(u"NO, abort Recovery mode and restart system."),
    Text(u"Rebooting !"),
    Text(u"% of the system memory tested OK"),
    Text(u"Boot Succeeded - "),
    Text(u" has been blocked by the current security policy."),
    Text(u"Execution of the selected file has been blocked by the current security policy."),
    Text(u" boot failed."),
    Text(u"Execution of the selected file boot failed."),
    Text(u"Press Esc for boot options"),
    Text(u"Esc is pressed. Go to boot options."),
};

// ID 1, IDs 2 to 15 skipped, IDs 16 to 30, IDs 31 and 32 skipped.
constexpr StringBlock kTraditionalChinese[] = {
    Text(u"\uFFF1繁體中文\uFFF0"),
    Skip(14),
    Text(u"BIOS \uFFF1版本\uFFF0"),
    Text(u"BIOS \uFFF1建置日期\uFFF0"),
    Text(u"\uFFF1處理器類型\uFFF0"),
    Text(u"\uFFF1系統記憶體速度\uFFF0"),
    Text(u"\uFFF1是否要復原\uFFF0 ROM \uFFF1區塊？（注意：並非每個作業系統都能在復原模式下開機。）\uFFF0"),
    Text(u"\uFFF1燒錄狀態\uFFF0"),
    Text(u"YES, \uFFF1此選項將燒錄\uFFF0 ROM \uFFF1區塊。\uFFF0"),
    Text(u"NO, \uFFF1中止復原模式並重新啟動系統。\uFFF0"),
    Text(u"\uFFF1正在重新開機\uFFF0 !"),
    Text(u"% \uFFF1的系統記憶體測試正常\uFFF0"),
    Text(u"\uFFF1開機成功\uFFF0 - "),
    Text(u" has been blocked by the current security policy."),
    Text(u"Execution of the selected file has been blocked by the current security policy."),
    Text(u" boot failed."),
    Text(u"Execution of the selected file boot failed."),
    Skip(2),
};

struct PackageSource {
  const char *Language;
  const StringBlock *Blocks;
  UINTN BlockCount;
};

constexpr PackageSource kPackages[] = {
    {"en-US", kEnglish, sizeof kEnglish / sizeof kEnglish[0]},
    {"zh-TW", kTraditionalChinese, sizeof kTraditionalChinese / sizeof kTraditionalChinese[0]},
};

// 46 bytes: package header 4, two offsets 8, language window 32, language name ID 2.
constexpr UINTN kHdrSizeBeforeLanguage = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);
constexpr UINTN kLengthFieldSize = 4;
// The reason both tables must begin with the language's own name.
constexpr EFI_STRING_ID kLanguageNameId = 1;

// Counts the terminator: "en-US" gives 6.
constexpr UINTN AsciiSize(const char *S) {
  UINTN n = 0;
  while (S[n] != '\0') ++n;
  return n + 1;
}

// In bytes, two per UTF-16 unit and with the terminator: "English" gives 2 * 8 = 16.
constexpr UINTN TextSize(const CHAR16 *T) {
  UINTN n = 0;
  while (T[n] != 0) ++n;
  return 2 * (n + 1);
}

constexpr UINTN BlockSize(const StringBlock &B) {
  // "English" thus takes 17 bytes, while a skip block takes 3 whatever its count.
  return B.Kind == BlockKind::String ? 1 + TextSize(B.Text) : 1 + 2;  // type byte + text or count
}

constexpr UINTN HeaderSize(const PackageSource &P) { return kHdrSizeBeforeLanguage + AsciiSize(P.Language); }

constexpr UINTN PackageSize(const PackageSource &P) {
  UINTN size = HeaderSize(P) + 1;  // the END block
  for (UINTN i = 0; i < P.BlockCount; ++i) size += BlockSize(P.Blocks[i]);
  return size;
}

constexpr UINTN ArraySize() {
  // The total includes its own field, which BdsAddPackages subtracts again.
  UINTN size = kLengthFieldSize;
  for (const PackageSource &p : kPackages) size += PackageSize(p);
  return size;
}

// Any edit that changes a text's length stops the build here until the constant is adjusted.
static_assert(ArraySize() == kBootManagerStringsSize, "kBootManagerStringsSize must follow the texts");
// 46 bytes plus 6 for a five-letter tag with its terminator.
static_assert(HeaderSize(kPackages[0]) == 52 && HeaderSize(kPackages[1]) == 52);

// Stores values one byte at a time, low byte first, which works in constant evaluation and needs
// no alignment. It has no bounds check of its own, but a write past the array during constant
// evaluation is a compile error.
class Writer {
 public:
  constexpr explicit Writer(UINT8 *Out) : mOut(Out) {}
  constexpr VOID U8(UINTN V) { mOut[mAt++] = static_cast<UINT8>(V); }
  // 0x1234 is stored as 34 12.
  constexpr VOID U16(UINTN V) {
    U8(V & 0xFF);
    U8((V >> 8) & 0xFF);
  }
  constexpr VOID U32(UINTN V) {
    U16(V & 0xFFFF);
    U16((V >> 16) & 0xFFFF);
  }
  constexpr UINTN At() const { return mAt; }

 private:
  UINT8 *mOut;
  UINTN mAt = 0;
};

constexpr BOOT_MANAGER_STRINGS_ARRAY Build() {
  BOOT_MANAGER_STRINGS_ARRAY out{};
  Writer w(out.Bytes);
  w.U32(kBootManagerStringsSize);
  for (const PackageSource &p : kPackages) {
    const UINTN header = HeaderSize(p);
    // Length in the low 24 bits, package type in the top byte.
    w.U32(PackageSize(p) | (static_cast<UINTN>(EFI_HII_PACKAGE_STRINGS) << 24));
    w.U32(header);  // HdrSize
    w.U32(header);  // StringInfoOffset: the blocks follow the header
    for (UINTN i = 0; i < 16; ++i) w.U16(0);  // LanguageWindow
    w.U16(kLanguageNameId);
    // AsciiSize includes the terminator, so the loop writes it as well.
    for (UINTN i = 0; i < AsciiSize(p.Language); ++i) w.U8(static_cast<UINT8>(p.Language[i]));
    for (UINTN b = 0; b < p.BlockCount; ++b) {
      const StringBlock &block = p.Blocks[b];
      if (block.Kind == BlockKind::Skip2) {
        w.U8(EFI_HII_SIBT_SKIP2);
        // Skip(14) comes out as the type byte followed by 0E 00.
        w.U16(block.SkipCount);
        continue;
      }
      w.U8(EFI_HII_SIBT_STRING_UCS2);
      // Half the byte size is the number of UTF-16 units, terminator included.
      for (UINTN i = 0; i < TextSize(block.Text) / 2; ++i) w.U16(block.Text[i]);
    }
    // The one extra byte that PackageSize adds to the header and blocks.
    w.U8(EFI_HII_SIBT_END);
  }
  return out;
}

}  // namespace

// constinit makes the compiler reject an initialiser it cannot evaluate at compile time, so the
// bytes are in the image before any code runs.
extern "C" constinit const BOOT_MANAGER_STRINGS_ARRAY BootManagerStrings = Build();
