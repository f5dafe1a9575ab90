// The firmware checks its callers as a debug build would: each wrong call is flagged as
// firmware misuse, and what it hands out ends at a guard page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "Library/BdsStringsLib.h"
#include "Pi/Hob.h"
#include "Host/Platform/Simulation.h"
#include "SimTest.h"

using namespace sim;

namespace {

void EFIAPI Nothing(EFI_EVENT, VOID *) {}

// An event the driver made and closed: what a stale handle points at.
EFI_EVENT ClosedEvent(Platform &p) {
  EFI_EVENT e = nullptr;
  p.bootServices.CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &e);
  p.bootServices.CloseEvent(e);
  return e;
}

std::vector<std::string> Flagged(const Platform &p) {
  std::vector<std::string> texts;
  for (const Misuse &m : p.misuse) {
    if (m.kind == MisuseKind::Firmware && !m.allowedBecause) texts.push_back(m.text);
  }
  return texts;
}

// The checks that flagged them, in the same order.
std::vector<MisuseId> FlaggedChecks(const Platform &p) {
  std::vector<MisuseId> checks;
  for (const Misuse &m : p.misuse) {
    if (m.kind == MisuseKind::Firmware && !m.allowedBecause) checks.push_back(m.id);
  }
  return checks;
}

TEST(CheckedFirmware, EachWrongCallIsFlaggedAsFirmwareMisuse) {
  static int a, b;
  struct Case {
    const char *name;
    void (*call)(Platform &);
    MisuseId check;       // which check flags it
    const char *flagged;  // the start of the text; null: nothing flagged
  };
  const Case cases[] = {
      {"pool freed once", [](Platform &p) {
         void *buf = nullptr;
         p.bootServices.AllocatePool(EfiBootServicesData, 16, &buf);
         p.bootServices.FreePool(buf);
       }, {}, nullptr},
      {"pool freed twice", [](Platform &p) {
         void *buf = nullptr;
         p.bootServices.AllocatePool(EfiBootServicesData, 16, &buf);
         p.bootServices.FreePool(buf);
         p.bootServices.FreePool(buf);
       }, MisuseId::BadFree, "FreePool: pool at 0x"},
      {"pool freed as pages", [](Platform &p) {
         void *buf = nullptr;
         p.bootServices.AllocatePool(EfiBootServicesData, 16, &buf);
         p.bootServices.FreePages(reinterpret_cast<uint64_t>(buf), 1);
       }, MisuseId::BadFree, "FreePages: 0x"},
      {"pages freed with the wrong count", [](Platform &p) {
         EFI_PHYSICAL_ADDRESS at = 0;
         p.bootServices.AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &at);
         p.bootServices.FreePages(at, 1);
       }, MisuseId::BadFree, "FreePages: 1 page(s) freed at"},
      {"pages never allocated", [](Platform &p) { p.bootServices.FreePages(0x5000, 1); },
       MisuseId::BadFree, "FreePages: 0x5000 is no pages allocation"},
      {"event closed twice", [](Platform &p) { p.bootServices.CloseEvent(ClosedEvent(p)); },
       MisuseId::CloseNoEvent, "CloseEvent(0x"},
      {"closed event signalled", [](Platform &p) { p.bootServices.SignalEvent(ClosedEvent(p)); },
       MisuseId::SignalNoEvent, "SignalEvent(0x"},
      {"notification on a closed event", [](Platform &p) {
         void *registration = nullptr;
         p.bootServices.RegisterProtocolNotify(&kPlatformVendorGuid, ClosedEvent(p), &registration);
       }, MisuseId::NotifyNoEvent, "RegisterProtocolNotify on 0x"},
      {"interface never installed uninstalled", [](Platform &p) {
         p.bootServices.UninstallProtocolInterface(p.imageHandle, &kPlatformVendorGuid, &a);
       }, MisuseId::UninstallNotInstalled, "UninstallProtocolInterface: "},
      {"interface uninstalled with another pointer", [](Platform &p) {
         EFI_HANDLE h = nullptr;
         p.bootServices.InstallProtocolInterface(&h, &kPlatformVendorGuid, EFI_NATIVE_INTERFACE, &a);
         p.bootServices.UninstallProtocolInterface(h, &kPlatformVendorGuid, &b);
       }, MisuseId::UninstallOtherInterface, "UninstallProtocolInterface: "},
      {"TPL restored upwards", [](Platform &p) { p.bootServices.RestoreTPL(TPL_NOTIFY); },
       MisuseId::RestoreTplAboveCurrent, "RestoreTPL(16) above"},
      {"TPL raised downwards", [](Platform &p) {
         const EFI_TPL old = p.bootServices.RaiseTPL(TPL_NOTIFY);
         p.bootServices.RaiseTPL(TPL_CALLBACK);
         p.bootServices.RestoreTPL(old);
       }, MisuseId::RaiseTplBelowCurrent, "RaiseTPL(8) below"},
      {"pool at TPL_NOTIFY", [](Platform &p) {
         const EFI_TPL old = p.bootServices.RaiseTPL(TPL_NOTIFY);
         void *buf = nullptr;
         p.bootServices.AllocatePool(EfiBootServicesData, 16, &buf);
         p.bootServices.FreePool(buf);
         p.bootServices.RestoreTPL(old);
       }, {}, nullptr},
      {"pool at TPL_HIGH_LEVEL", [](Platform &p) {
         const EFI_TPL old = p.bootServices.RaiseTPL(TPL_HIGH_LEVEL);
         void *buf = nullptr;
         p.bootServices.AllocatePool(EfiBootServicesData, 16, &buf);
         p.bootServices.RestoreTPL(old);
         p.bootServices.FreePool(buf);
       }, MisuseId::TplTooHigh, "AllocatePool called at TPL 31"},
      {"memory map without a key", [](Platform &p) {
         UINTN size = 0, descriptorSize = 0;
         UINT32 version = 0;
         p.bootServices.GetMemoryMap(&size, nullptr, nullptr, &descriptorSize, &version);
       }, MisuseId::MemoryMapNullArgument, "GetMemoryMap with a null"},
      {"memory map with a size and no buffer", [](Platform &p) {
         UINTN size = 0x100000, key = 0, descriptorSize = 0;
         UINT32 version = 0;
         p.bootServices.GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version);
       }, MisuseId::MemoryMapNoBuffer, "GetMemoryMap with a MemoryMapSize of 1048576 and no buffer"},
      {"variable read at TPL_NOTIFY", [](Platform &p) {
         const EFI_TPL old = p.bootServices.RaiseTPL(TPL_NOTIFY);
         UINTN size = 0;
         p.runtimeServices.GetVariable(u"X", &kPlatformVendorGuid, nullptr, &size, nullptr);
         p.bootServices.RestoreTPL(old);
       }, MisuseId::TplTooHigh, "GetVariable called at TPL 16"},
  };
  for (const Case &c : cases) {
    Simulation sim(DefaultScenario());
    Platform &p = sim.platform();
    ASSERT_EQ(sim.Run("test", [&] { c.call(p); }).outcome, Outcome::Completed) << c.name;
    const std::vector<std::string> flagged = Flagged(p);
    if (c.flagged == nullptr) {
      EXPECT_TRUE(flagged.empty()) << c.name << ": " << (flagged.empty() ? "" : flagged.front());
    } else {
      ASSERT_EQ(flagged.size(), 1u) << c.name;
      EXPECT_EQ(flagged.front().rfind(c.flagged, 0), 0u) << c.name << ": " << flagged.front();
      EXPECT_EQ(FlaggedChecks(p).front(), c.check) << c.name << ": " << MisuseName(FlaggedChecks(p).front());
    }
  }
}

// A TPL the platform hands the image is the platform's: calls at it are noted once, not
// charged; what the image raises above it is still its own.
TEST(CheckedFirmware, TheTplThePlatformGaveIsNotTheDrivers) {
  Simulation sim(DefaultScenario());
  Platform &p = sim.platform();
  ASSERT_EQ(sim.Run("test", [&] {
                 p.events.Give(TPL_NOTIFY);
                 UINTN size = 0;
                 p.runtimeServices.GetVariable(u"X", &kPlatformVendorGuid, nullptr, &size, nullptr);
                 p.runtimeServices.GetVariable(u"Y", &kPlatformVendorGuid, nullptr, &size, nullptr);
                 const EFI_TPL old = p.bootServices.RaiseTPL(TPL_HIGH_LEVEL);
                 void *buf = nullptr;
                 p.bootServices.AllocatePool(EfiBootServicesData, 16, &buf);
                 p.bootServices.RestoreTPL(old);
                 p.bootServices.FreePool(buf);
               }).outcome,
            Outcome::Completed);
  ASSERT_EQ(p.platformNotes.size(), 1u);
  EXPECT_EQ(p.platformNotes[0].rfind("the platform started the image at TPL 16", 0), 0u) << p.platformNotes[0];
  const std::vector<std::string> flagged = Flagged(p);
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_EQ(flagged[0].rfind("AllocatePool called at TPL 31", 0), 0u) << flagged[0];
}

// After a failed entry the image is unloaded: an event still notifying into it is
// flagged and not run.
TEST(CheckedFirmware, ANotificationIntoTheUnloadedImageIsFlaggedAndNotRun) {
  uint32_t entryInstall = 0;  // the module entry's install is the last of start-up
  {
    Simulation probe(DefaultScenario());
    probe.Start();
    entryInstall = simtest::Calls(probe.platform(), "InstallProtocolInterface");
  }
  Scenario s = DefaultScenario();
  s.faults.push_back({"InstallProtocolInterface", entryInstall, EFI_OUT_OF_RESOURCES});
  Simulation sim(s);
  sim.Start();
  ASSERT_TRUE(sim.entryStatus && EFI_ERROR(*sim.entryStatus));
  Platform &p = sim.platform();
  EFI_EVENT e = nullptr;
  const uint64_t before = p.events.NotificationsRun();
  sim.Run("event", [&] {
    p.bootServices.CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DRIVER_FN(sim.image(), BdsAwaitedProtocolNotify),
                               nullptr, &e);
    p.bootServices.SignalEvent(e);
  });
  EXPECT_EQ(p.events.NotificationsRun(), before);
  const std::vector<std::string> flagged = Flagged(p);
  ASSERT_FALSE(flagged.empty());
  EXPECT_NE(flagged.back().find("notifies a function in the unloaded image"), std::string::npos) << flagged.back();
}

// One byte past what the firmware handed out, or into what it took back, faults, and the
// crash names the object.
TEST(CheckedFirmware, ReadsPastWhatItHandsOutFaultAndNameTheObject) {
  struct Case {
    const char *name;
    const volatile uint8_t *(*address)(Platform &);
    const char *named;
  };
  const Case cases[] = {
      {"pool", [](Platform &p) {
         void *buf = nullptr;
         p.bootServices.AllocatePool(EfiBootServicesData, 24, &buf);
         return static_cast<const volatile uint8_t *>(buf) + 24;
       }, "1 byte(s) past the end of pool at"},
      {"pages", [](Platform &p) {
         EFI_PHYSICAL_ADDRESS at = 0;
         p.bootServices.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &at);
         return reinterpret_cast<const volatile uint8_t *>(at + 4096);
       }, "past the end of pages at"},
      {"freed pool", [](Platform &p) {
         void *buf = nullptr;
         p.bootServices.AllocatePool(EfiBootServicesData, 24, &buf);
         p.bootServices.FreePool(buf);
         return static_cast<const volatile uint8_t *>(buf);
       }, "which was freed"},
      {"one configuration table entry too many", [](Platform &p) {
         const EFI_SYSTEM_TABLE &st = p.systemTable;
         return reinterpret_cast<const volatile uint8_t *>(&st.ConfigurationTable[st.NumberOfTableEntries]);
       }, "past the end of the configuration table array"},
      {"past the HOB list's end", [](Platform &p) {
         const auto *at = static_cast<const uint8_t *>(p.FindConfigurationTable(gEfiHobListGuid));
         while (at[0] != 0xFF || at[1] != 0xFF) at += at[2] | (at[3] << 8);
         return static_cast<const volatile uint8_t *>(at + 8);
       }, "past the end of the HOB list"},
  };
  for (const Case &c : cases) {
    Simulation sim(DefaultScenario());
    Platform &p = sim.platform();
    const volatile uint8_t *at = nullptr;
    ASSERT_EQ(sim.Run("set-up", [&] { at = c.address(p); }).outcome, Outcome::Completed) << c.name;
    const RunResult r = sim.Run("read", [&] { (void)*at; });
    EXPECT_EQ(r.outcome, Outcome::Crashed) << c.name;
    EXPECT_NE(r.detail.find(c.named), std::string::npos) << c.name << ": " << r.detail;
  }
}

// Two boots of one platform hand out the same addresses; memory asked for below 4 GiB
// lies there, and the arena is among the ranges the processor can reach.
TEST(CheckedFirmware, TheArenaIsTheSameOnEveryRunAndLiesBelowFourGiB) {
  auto firstPool = [] {
    Simulation sim(DefaultScenario());
    void *buf = nullptr;
    sim.Run("test", [&] { sim.platform().bootServices.AllocatePool(EfiBootServicesData, 40, &buf); });
    const std::vector<MappedRange> ranges = sim.platform().MappedRanges();
    EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(), [&](const MappedRange &r) {
      return reinterpret_cast<uint64_t>(buf) - r.base < r.size && r.name == "the platform arena";
    }));
    EFI_PHYSICAL_ADDRESS low = 0xFFFFFFFF;
    EXPECT_EQ(sim.platform().bootServices.AllocatePages(AllocateMaxAddress, EfiBootServicesData, 3, &low), EFI_SUCCESS);
    EXPECT_LE(low + 3 * 4096 - 1, 0xFFFFFFFFULL);
    return std::make_pair(reinterpret_cast<uint64_t>(buf), reinterpret_cast<uint64_t>(&sim.platform().systemTable));
  };
  EXPECT_EQ(firstPool(), firstPool());
}

// Freed memory is never handed out again, so a long boot outgrows the first range of
// the arena: 40,000 blocks of a page and a guard each need 312 MiB. Every one is
// handed out below 2 GiB, and the guard after the last still faults.
TEST(CheckedFirmware, ALongBootOutgrowsTheFirstArenaRange) {
  Simulation sim(DefaultScenario());
  Platform &p = sim.platform();
  void *last = nullptr;
  size_t handedOut = 0;
  ASSERT_EQ(sim.Run("set-up", [&] {
    for (int i = 0; i < 40'000; ++i) {
      void *buf = nullptr;
      if (p.bootServices.AllocatePool(EfiBootServicesData, 16, &buf) != EFI_SUCCESS) break;
      ++handedOut;
      if (i + 1 < 40'000) p.bootServices.FreePool(buf);
      last = buf;
    }
  }).outcome, Outcome::Completed);
  EXPECT_EQ(handedOut, 40'000u);
  EXPECT_LT(reinterpret_cast<uint64_t>(last), 0x80000000ULL);
  EXPECT_GE(p.arena.Ranges().size(), 2u);
  const RunResult r = sim.Run("read", [&] { (void)*(static_cast<const volatile uint8_t *>(last) + 16); });
  EXPECT_EQ(r.outcome, Outcome::Crashed);
  EXPECT_NE(r.detail.find("1 byte(s) past the end of pool at"), std::string::npos) << r.detail;
}

// A platform of the same process that ends hands its memory on; nothing the one
// before still held is reachable by the next one's driver.
TEST(CheckedFirmware, ThePlatformBeforeLeavesNothingReachable) {
  uint8_t *held = nullptr;
  {
    Simulation before(DefaultScenario());
    ASSERT_EQ(before.Run("allocate", [&] {
      ASSERT_EQ(before.platform().bootServices.AllocatePool(EfiBootServicesData, 16, reinterpret_cast<void **>(&held)),
                EFI_SUCCESS);
    }).outcome, Outcome::Completed);
  }
  Simulation after(DefaultScenario());
  const RunResult r = after.Run("read", [&] { (void)*static_cast<volatile uint8_t *>(held); });
  EXPECT_EQ(r.outcome, Outcome::Crashed) << "the block the platform before held is reachable";
}

// The next arena gets the same addresses and pages as fresh as a new process's; where it
// lays its objects out differently, every page beyond them stays closed.
TEST(CheckedFirmware, AnArenaAfterAnotherIsAsFresh) {
  auto reads = [](const uint8_t *at) {
    return RunGuarded([&] { (void)*static_cast<const volatile uint8_t *>(at); });
  };
  uint8_t *first, *second;
  auto before = [&] {
    Arena a;
    first = static_cast<uint8_t *>(a.Place(16, 8, "first"));
    second = static_cast<uint8_t *>(a.Place(16, 8, "second"));
    std::memset(first + 16 - kPage, 0xAB, kPage);
  };

  before();
  {
    Arena same;
    const uint8_t *again = static_cast<uint8_t *>(same.Place(16, 8, "first"));
    EXPECT_EQ(again, first);
    EXPECT_EQ(std::count(again + 16 - kPage, again + 16, 0), kPage) << "the page holds what the arena before wrote";
    same.Seal();
    EXPECT_EQ(reads(second).outcome, Outcome::Crashed);
  }

  // A bigger first object ends where the second one's page was: that page is its guard.
  before();
  Arena bigger;
  const uint8_t *wide = static_cast<uint8_t *>(bigger.Place(kPage + 16, 8, "wide"));
  ASSERT_EQ(wide + kPage + 16, second - (kPage - 16)) << "the test's layout changed";
  EXPECT_EQ(reads(wide + kPage + 16).outcome, Outcome::Crashed);
}

}  // namespace
