// The flash part selection: the catalogue walk tries the stub's parallel parts in token
// order, identifies each by writing 0x90 to its ID word, reading the word and writing
// 0xFF, and stores the first part that answers. The ID words show which parts it tried.
#include "Check.h"
#include "CheckContext.h"
#include "Guid/PcdTokenSpaces.h"
#include "Library/SpiFlashLib.h"
#include "Protocol/Pcd.h"

namespace {

constexpr UINT16 kHighByte = 0xBF00;  // the part's half of the word, never written
constexpr UINT16 kLeftIdMode = 0x00FF;
constexpr UINT16 kNeverTouched = 0x0000;

struct PartExpectation {
  const char *What;
  UINT16 Word;
};
constexpr PartExpectation kParts[STUB_FLASH_PART_COUNT] = {
    {"part 0x100 was tried and left ID mode (it does not answer)", kHighByte | kLeftIdMode},
    {"part 0x101 was tried and left ID mode", kHighByte | kLeftIdMode},
    {"part 0x102 was never tried: the walk stopped at the first answer", kHighByte | kNeverTouched},
};

}  // namespace

VOID RunFlashPartChecks(const CheckContext &Context, CheckGroup &Group) {
  EFI_PCD_PROTOCOL *pcd = LocatePcd(Context.BootServices);
  if (pcd == nullptr || Context.Stub == nullptr || Context.Stub->FlashPartIdWords == nullptr) {
    Group.Expect(FALSE, "the stub serves the flash part catalogue");
    return;
  }
  Group.ExpectEqual("PcdSelectedFlashPartToken names the part that answered",
                    pcd->Get32(&gFlashPartCatalogueTokenSpaceGuid, PcdSelectedFlashPartToken),
                    STUB_FLASH_PART_WINNER_TOKEN);
  const volatile UINT16 *words = Context.Stub->FlashPartIdWords;
  for (UINTN i = 0; i < STUB_FLASH_PART_COUNT; ++i) Group.ExpectEqual(kParts[i].What, words[i], kParts[i].Word);
}
