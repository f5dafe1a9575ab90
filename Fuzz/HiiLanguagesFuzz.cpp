// The language list the HII string protocol answers for the boot-manager strings:
// any text, within the protocol's contract (a NUL-terminated ASCII list, its size with
// the NUL). Setting a string in every language must not overrun it or keep its copy.
#include "FuzzHarness.h"
#include "Library/BdsStringsLib.h"
#include "Protocol/Hii.h"
#include "Tests/DriverGlobals.h"

namespace {

std::string gLanguages;

EFI_STATUS EFIAPI FuzzGetLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, CHAR8 *Languages,
                                   UINTN *LanguagesSize) {
  const UINTN needed = gLanguages.size() + 1;
  if (LanguagesSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*LanguagesSize < needed) {
    *LanguagesSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Languages, gLanguages.c_str(), needed);
  *LanguagesSize = needed;
  return EFI_SUCCESS;
}

void AnswerFuzzedLanguages(sim::Simulation &sim) {
  void *iface = nullptr;
  if (EFI_ERROR(sim.platform().protocols.Locate(gEfiHiiStringProtocolGuid, nullptr, &iface))) {
    fuzz::Fail("no HII string protocol");
  }
  static_cast<EFI_HII_STRING_PROTOCOL *>(iface)->GetLanguages = FuzzGetLanguages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz::BootedPlatform platform(sim::DefaultScenario(), AnswerFuzzedLanguages);
  sim::Simulation &sim = platform.Next();
  gLanguages.assign(reinterpret_cast<const char *>(data), size);
  gLanguages.resize(std::strlen(gLanguages.c_str()));

  const sim::DriverImage &image = sim.image();
  const size_t liveBefore = sim.platform().memory.Live().size();
  EFI_HII_HANDLE handle = DRIVER_VAR(image, mBdsStringPackHandle);
  if (handle == nullptr) fuzz::Fail("start-up registered no string package");
  fuzz::RunDriver(sim, "set a string in every language", [&] {
    (void)DRIVER_FN(image, BdsSetStringInAllLanguages)(handle, kFirstVersionStringId, u"1.0");
    (void)DRIVER_FN(image, BdsSetStringInAllLanguages)(handle, 0, u"new");
  });
  if (sim.platform().memory.Live().size() != liveBefore) fuzz::Fail("the language list was kept");
  return 0;
}
