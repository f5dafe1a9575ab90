// The flash part selection: the catalogue walk goes through the stub's parallel parts
// in token order. Their ID words lie in RAM, outside the memory-mapped flash window, so
// each entry is skipped before anything is written to its word; with no part
// identified, the generic entry's token is stored. The ID words show that none was
// touched.
#include "Check.h"
#include "CheckContext.h"
#include "Guid/PcdTokenSpaces.h"
#include "Library/SpiFlashLib.h"
#include "Protocol/Pcd.h"

namespace {

constexpr UINT16 kHighByte = 0xBF00;  // the part's half of the word, never written
constexpr UINT16 kNeverTouched = 0x0000;

struct PartExpectation {
  const char *What;
  UINT16 Word;
};
constexpr PartExpectation kParts[STUB_FLASH_PART_COUNT] = {
    {"part 0x100, outside the flash window, was never written", kHighByte | kNeverTouched},
    {"part 0x101, outside the flash window, was never written", kHighByte | kNeverTouched},
    {"part 0x102, outside the flash window, was never written", kHighByte | kNeverTouched},
};

}  // namespace

VOID RunFlashPartChecks(const CheckContext &Context, CheckGroup &Group) {
  EFI_PCD_PROTOCOL *pcd = LocatePcd(Context.BootServices);
  if (pcd == nullptr || Context.Stub == nullptr || Context.Stub->FlashPartIdWords == nullptr) {
    Group.Expect(FALSE, "the stub serves the flash part catalogue");
    return;
  }
  Group.ExpectEqual("PcdSelectedFlashPartToken names the generic entry: no part was identified",
                    pcd->Get32(&gFlashPartCatalogueTokenSpaceGuid, PcdSelectedFlashPartToken),
                    static_cast<UINT32>(GENERIC_FLASH_PART_TOKEN));
  const volatile UINT16 *words = Context.Stub->FlashPartIdWords;
  for (UINTN i = 0; i < STUB_FLASH_PART_COUNT; ++i) Group.ExpectEqual(kParts[i].What, words[i], kParts[i].Word);
}
