// The boot manager as a judge of the strings it reads back: the default board's
// strings as the driver registers them, then one string broken per case.
#include <functional>

#include "Host/Platform/Areas.h"
#include "Host/Firmware/Hii.h"
#include "Library/BdsStringsLib.h"
#include "SimTest.h"

namespace {

sim::HiiStringPackage &Package(sim::Platform &p, const std::string &language) {
  for (const auto &l : p.Find<sim::HiiModel>()->Lists()) {
    if (!sim::SameGuid(l->guid, gBdsStringPackageListGuid)) continue;
    for (auto &pkg : l->strings) {
      if (pkg.language == language) return pkg;
    }
  }
  throw std::logic_error("no package " + language);
}

TEST(BootManagerJudge, ReadsEveryStringInEveryLanguage) {
  struct Case {
    const char *name;
    std::function<void(sim::Platform &)> tamper;
    const char *complaint;  // null: none
  };
  // The two wide-run cases draw the same complaint from opposite sides: one opens a run with
  // U+FFF1 and never ends it, the other has the Chinese text with no mark at all.
  const Case cases[] = {
      {"as registered", [](sim::Platform &) {}, nullptr},
      {"an en-US text changed", [](sim::Platform &p) { Package(p, "en-US").strings[4] = u"EFI Hard Disk"; },
       "en-US string 4 is \"EFI Hard Disk\", not \"EFI Hard Drive\""},
      {"a version string not set",
       [](sim::Platform &p) { Package(p, "en-US").strings[14] = u"<version string 3 not read>"; },
       "the flash holds \"AGESA RembrandtPI 1.0.0.8\""},
      {"zh-TW without its version strings", [](sim::Platform &p) { Package(p, "zh-TW").strings.erase(15); },
       "zh-TW string 15 is missing"},
      {"zh-TW with a text the package skips", [](sim::Platform &p) { Package(p, "zh-TW").strings[31] = u"Esc"; },
       "zh-TW string 31 has a text the package skips"},
      {"zh-TW wide run not closed",
       [](sim::Platform &p) { Package(p, "zh-TW").strings[21] = u"\uFFF1燒錄狀態"; }, "outside a wide-glyph run"},
      {"zh-TW Chinese outside a wide run", [](sim::Platform &p) { Package(p, "zh-TW").strings[21] = u"燒錄狀態"; },
       "outside a wide-glyph run"},
      {"zh-TW English text changed", [](sim::Platform &p) { Package(p, "zh-TW").strings[29] = u" boot failed"; },
       "zh-TW string 29"},
      {"a language tag changed", [](sim::Platform &p) { Package(p, "zh-TW").language = "zh-CN"; },
       "not en-US;zh-TW"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Simulation sim(sim::LoadScenarioFile(simtest::SourcePath("Examples/default.toml")));
    ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
    // The order matters: before Start there are no packages to change, and after the end-of-boot
    // run a change would go unread.
    c.tamper(sim.platform());
    sim.Run("end of boot", [&] { sim::BdsStringsEndOfBoot(sim); });
    simtest::ExpectFlagged(sim.platform(), c.complaint);
  }
}

BDS_SHARED_STATE *SharedState(sim::Platform &p) {
  void *iface = nullptr;
  return EFI_ERROR(p.protocols.Locate(gBdsSharedStateProtocolGuid, nullptr, &iface)) ? nullptr
                                                                                     : static_cast<BDS_SHARED_STATE *>(iface);
}

// The shared-state record as the other boot-manager drivers read it: one record, the
// one found kept as it was, the one installed with its initial values.
TEST(BootManagerJudge, ReadsTheSharedStateRecord) {
  struct Case {
    const char *name;
    const char *example;
    std::function<void(sim::Platform &)> tamper;
    const char *complaint;  // null: none
  };
  const Case cases[] = {
      {"installed by the driver", "default", [](sim::Platform &) {}, nullptr},
      {"found", "bds-found-and-late", [](sim::Platform &) {}, nullptr},
      {"installed without its flags", "default", [](sim::Platform &p) { SharedState(p)->Flags[2] = 0; },
       "does not hold its initial flags, values and empty list"},
      {"installed with a list that is not empty", "default",
       [](sim::Platform &p) { SharedState(p)->ListBackLink = nullptr; }, "does not hold its initial flags"},
      {"found and changed", "bds-found-and-late", [](sim::Platform &p) { SharedState(p)->Values[1] = 1; },
       "the shared-state record another driver installed was changed"},
      {"a second record beside the one found", "bds-found-and-late",
       [](sim::Platform &p) {
         void *block = nullptr;
         (void)p.memory.AllocatePool(sim::Pool::Boot, EfiBootServicesData, sizeof(BDS_SHARED_STATE), &block);
         EFI_HANDLE h = nullptr;
         (void)p.protocols.Install(&h, gBdsSharedStateProtocolGuid, block, "driver");
       },
       "2 shared-state records installed"},
      {"none", "default",
       [](sim::Platform &p) {
         for (const auto &[handle, entry] : p.protocols.All()) {
           if (sim::SameGuid(entry.guid, gBdsSharedStateProtocolGuid)) {
             (void)p.protocols.Uninstall(handle, gBdsSharedStateProtocolGuid, entry.interface);
             break;
           }
         }
       },
       "no shared-state record"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Simulation sim(sim::LoadScenarioFile(simtest::SourcePath(std::string("Examples/") + c.example + ".toml")));
    ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
    c.tamper(sim.platform());
    sim.Run("end of boot", [&] { sim::BdsStringsEndOfBoot(sim); });
    simtest::ExpectFlagged(sim.platform(), c.complaint);
  }
}

}  // namespace
