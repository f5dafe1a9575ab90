// The firmware checks its callers as a debug build would: each wrong call is flagged as
// firmware misuse, and what it hands out ends at a guard page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "Library/BdsStringsLib.h"
#include "Pi/Hob.h"
#include "Host/Firmware/PcdProtocol.h"
#include "Host/Platform/Simulation.h"
#include "SimTest.h"

using namespace sim;

namespace {

void EFIAPI Nothing(EFI_EVENT, VOID *) {}

void EFIAPI ReadsAVariable(EFI_EVENT, VOID *) {
  UINTN size = 0;
  gPlatform->runtimeServices.GetVariable(u"X", &kPlatformVendorGuid, nullptr, &size, nullptr);
}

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
      {"variable read with no buffer for its size", [](Platform &p) {
         p.variables.Set({u"V", kPlatformVendorGuid, 7, {1, 2, 3}});
         UINTN size = 3;
         EXPECT_EQ(p.runtimeServices.GetVariable(u"V", &kPlatformVendorGuid, nullptr, &size, nullptr),
                   EFI_INVALID_PARAMETER);
       }, MisuseId::GetVariableBadArgument, "GetVariable(\"V\") with no Data buffer for a DataSize of 3"},
      {"variable sized with no buffer, then read to its last byte", [](Platform &p) {
         p.variables.Set({u"V", kPlatformVendorGuid, 7, {1, 2, 3}});
         UINTN size = 0;
         uint8_t buffer[3] = {};
         EXPECT_EQ(p.runtimeServices.GetVariable(u"V", &kPlatformVendorGuid, nullptr, &size, nullptr),
                   EFI_BUFFER_TOO_SMALL);
         EXPECT_EQ(p.runtimeServices.GetVariable(u"V", &kPlatformVendorGuid, nullptr, &size, buffer), EFI_SUCCESS);
         EXPECT_EQ(buffer[2], 3);
       }, {}, nullptr},
      {"pool of free memory", [](Platform &p) {
         void *buf = nullptr;
         p.bootServices.AllocatePool(EfiConventionalMemory, 16, &buf);
       }, MisuseId::AllocateBadType, "AllocatePool of EfiConventionalMemory"},
      {"pages of an undefined type", [](Platform &p) {
         EFI_PHYSICAL_ADDRESS at = 0;
         p.bootServices.AllocatePages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(0x100), 1, &at);
       }, MisuseId::AllocateBadType, "AllocatePages of memory type 256"},
      {"pages of an OEM type", [](Platform &p) {
         EFI_PHYSICAL_ADDRESS at = 0;
         ASSERT_EQ(p.bootServices.AllocatePages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(0x70000001), 1, &at),
                   EFI_SUCCESS);
         p.bootServices.FreePages(at, 1);
       }, {}, nullptr},
      {"notify event at TPL_APPLICATION", [](Platform &p) {
         EFI_EVENT e = nullptr;
         EXPECT_EQ(p.bootServices.CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Nothing, nullptr, &e),
                   EFI_INVALID_PARAMETER);
       }, MisuseId::EventNotifyTpl, "CreateEvent: a notify event notifying at TPL 4"},
      {"notify event without a function", [](Platform &p) {
         EFI_EVENT e = nullptr;
         p.bootServices.CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &kPlatformVendorGuid, &e);
       }, MisuseId::EventNotifyTpl, "CreateEventEx: a notify event with no notify function"},
      {"ExitBootServices type in a group", [](Platform &p) {
         EFI_EVENT e = nullptr;
         EXPECT_EQ(p.bootServices.CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Nothing, nullptr,
                                                &kPlatformVendorGuid, &e),
                   EFI_INVALID_PARAMETER);
       }, MisuseId::EventTypeWithGroup, "CreateEventEx of type EVT_SIGNAL_EXIT_BOOT_SERVICES in the event group"},
      {"notify event at TPL_NOTIFY, and a plain event", [](Platform &p) {
         EFI_EVENT e = nullptr, plain = nullptr;
         p.bootServices.CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Nothing, nullptr, &e);
         p.bootServices.CreateEvent(0, TPL_APPLICATION, nullptr, nullptr, &plain);
       }, {}, nullptr},
      {"protocol installed twice on a handle", [](Platform &p) {
         EFI_HANDLE h = nullptr;
         p.bootServices.InstallProtocolInterface(&h, &kPlatformVendorGuid, EFI_NATIVE_INTERFACE, &a);
         EXPECT_EQ(p.bootServices.InstallMultipleProtocolInterfaces(&h, &kPlatformVendorGuid, &b, nullptr),
                   EFI_INVALID_PARAMETER);
       }, MisuseId::ProtocolInstalledTwice, "InstallMultipleProtocolInterfaces: "},
      {"protocol on two handles", [](Platform &p) {
         EFI_HANDLE h1 = nullptr, h2 = nullptr;
         p.bootServices.InstallProtocolInterface(&h1, &kPlatformVendorGuid, EFI_NATIVE_INTERFACE, &a);
         p.bootServices.InstallProtocolInterface(&h2, &kPlatformVendorGuid, EFI_NATIVE_INTERFACE, &b);
       }, {}, nullptr},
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

// A PCD database refuses a set of another width than the token's datum with
// EFI_INVALID_PARAMETER and keeps the value; a get of another width is flagged too.
TEST(CheckedFirmware, APcdOfOneWidthUsedThroughAnotherIsRefused) {
  static constexpr EFI_GUID kSpace = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  Simulation sim(DefaultScenario());
  Platform &p = sim.platform();
  p.pcd.Define({kSpace, 7, PcdKind::U64, 0x1122334455667788, {}});
  p.pcd.Define({kSpace, 8, PcdKind::Bool, 1, {}});
  EFI_STATUS narrow = EFI_SUCCESS, wide = EFI_SUCCESS, boolAs8 = EFI_SUCCESS;
  uint32_t low = 0;
  ASSERT_EQ(sim.Run("test", [&] {
    narrow = kPcdProtocol.Set32(&kSpace, 7, 1);
    low = kPcdProtocol.Get32(&kSpace, 7);
    wide = kPcdProtocol.Set64(&kSpace, 7, 2);
    boolAs8 = kPcdProtocol.Set8(&kSpace, 8, 0);  // both one byte wide: the database takes it
  }).outcome, Outcome::Completed);
  EXPECT_EQ(narrow, EFI_INVALID_PARAMETER);
  EXPECT_EQ(low, 0x55667788u);
  EXPECT_EQ(wide, EFI_SUCCESS);
  EXPECT_EQ(boolAs8, EFI_SUCCESS);
  EXPECT_EQ(p.pcd.Find(kSpace, 7)->value, 2u);
  EXPECT_EQ(FlaggedChecks(p), (std::vector<MisuseId>{MisuseId::PcdWrongWidth, MisuseId::PcdWrongWidth}));
  EXPECT_EQ(Flagged(p).front().rfind("Pcd.Set32 on PCD", 0), 0u) << Flagged(p).front();
}

// The level the platform hands the image entry is not the driver's doing: noted once and
// never flagged. What the driver raises above it, and a notification's own level (chosen
// when the driver created the event), are.
TEST(CheckedFirmware, OnlyATplTheDriverChoseIsCharged) {
  struct Case {
    const char *name;
    EFI_TPL given;
    void (*call)(Platform &);
    bool charged;
    bool noted;
  };
  static void *buf;
  const Case cases[] = {
      {"pool at the TPL_HIGH_LEVEL it was handed", TPL_HIGH_LEVEL, [](Platform &p) {
         p.bootServices.AllocatePool(EfiBootServicesData, 16, &buf);
         p.bootServices.FreePool(buf);
       }, false, true},
      {"the TPL probe at the level it was handed", TPL_HIGH_LEVEL, [](Platform &p) {
         p.bootServices.RestoreTPL(p.bootServices.RaiseTPL(TPL_HIGH_LEVEL));
       }, false, false},
      {"a variable read at TPL_CALLBACK, its highest", TPL_CALLBACK, [](Platform &p) {
         UINTN size = 0;
         p.runtimeServices.GetVariable(u"X", &kPlatformVendorGuid, nullptr, &size, nullptr);
       }, false, false},
      {"pool after raising above TPL_NOTIFY it was handed", TPL_NOTIFY, [](Platform &p) {
         const EFI_TPL old = p.bootServices.RaiseTPL(TPL_HIGH_LEVEL);
         p.bootServices.AllocatePool(EfiBootServicesData, 16, &buf);
         p.bootServices.RestoreTPL(old);
       }, true, false},
      {"a variable read in a TPL_NOTIFY notification", TPL_APPLICATION, [](Platform &p) {
         EFI_EVENT e = nullptr;
         p.bootServices.CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ReadsAVariable, nullptr, &e);
         p.bootServices.SignalEvent(e);
       }, true, false},
  };
  for (const Case &c : cases) {
    Simulation sim(DefaultScenario());
    Platform &p = sim.platform();
    ASSERT_EQ(sim.Run("test", [&] {
      p.events.SetCurrent(c.given);
      c.call(p);
      p.events.Restore(TPL_APPLICATION);
    }).outcome, Outcome::Completed) << c.name;
    EXPECT_EQ(FlaggedChecks(p).size(), c.charged ? 1u : 0u) << c.name;
    if (c.charged) {
      EXPECT_EQ(FlaggedChecks(p).front(), MisuseId::TplTooHigh) << c.name;
    }
    EXPECT_EQ(p.events.givenTooHigh.has_value(), c.noted) << c.name;
  }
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
