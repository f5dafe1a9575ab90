// The flash region service's four set-up states, and its finaliser steps.
#include "FlashFixture.h"
#include "Guid/EventGroup.h"
#include "Host/Environment/State.h"
#include "Host/Report/Status.h"
#include "Tests/DriverGlobals.h"

using namespace flashtest;

namespace {

// Each test writes a flash map as scenario text, builds a simulation from it and calls Start, then
// reads the driver's own module variables and open events to tell which way the service went.
// Anything that must exist when the service starts, such as a protocol or a fault, is put in place
// before Start. Three outcomes follow from the map and the SMM flag: no volume, the DXE path or
// the SMM path. Later phases run through Drive or Run on the same simulation, because finalisers
// act on what Start left behind.
const std::string kNullIdRegion = Region("flash-map-id", 0x4000, 0x1000);
const std::string kVolume = Region("volume", 0x20000, 0x40000, "volume_header_length = 0x60");

// Finds the service's event by its notification function, among open events only. Null therefore
// means either never created or already closed, and the tests use it for both.
const sim::EventRecord *ExitBootServicesEvent(sim::Simulation &sim) {
  auto notify = DRIVER_FN(sim.image(), FlashRegionExitBootServicesNotify);
  for (const auto &e : sim.platform().events.Open()) {
    if (e->notify == notify) return e;
  }
  return nullptr;
}

TEST(FlashRegionService, WithoutAVolumeRegionOnlyTheNullIdRegionIsRecorded) {
  sim::Simulation sim(sim::LoadScenarioText(Flash(kNullIdRegion)));
  sim.Start();
  EXPECT_EQ(DRIVER_VAR(sim.image(), mNullIdRegionBase), FlashBase(sim) + 0x4000);
  // The null-identifier lookup stands on its own, but the later set-up depends on a volume:
  // without one, neither path's table pointer is filled and no event is created.
  EXPECT_EQ(DRIVER_VAR(sim.image(), mVolumeDataAddress), 0u);
  EXPECT_EQ(DRIVER_VAR(sim.image(), mFlashRegionRuntimeServices), nullptr);
  EXPECT_EQ(ExitBootServicesEvent(sim), nullptr);
  EXPECT_EQ(DRIVER_VAR(sim.image(), mFlashRegionSmst), nullptr);
}

TEST(FlashRegionService, DxePathRecordsTheVolumeDataAndWatchesExitBootServices) {
  sim::Simulation sim(sim::LoadScenarioText(Flash(kVolume)));
  sim.Start();
  EXPECT_EQ(DRIVER_VAR(sim.image(), mNullIdRegionBase), 0u) << "no zero-identifier region in this map";
  EXPECT_EQ(DRIVER_VAR(sim.image(), mVolumeDataAddress), FlashBase(sim) + 0x20000 + 0x60);
  EXPECT_EQ(DRIVER_VAR(sim.image(), mFlashRegionRuntimeServices), &sim.platform().runtimeServices);
  const sim::EventRecord *e = ExitBootServicesEvent(sim);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->tpl, TPL_CALLBACK);
  ASSERT_TRUE(e->group.has_value());
  EXPECT_TRUE(sim::SameGuid(*e->group, gEfiEventExitBootServicesGuid));
  EXPECT_TRUE(sim.platform().Part<sim::EnvironmentState>().addressRegistrations.empty()) << "a boot-service image registers nothing";

  sim.Drive("ExitBootServices");
  EXPECT_EQ(ExitBootServicesEvent(sim), nullptr) << "the notification closes its own event";
  const auto closes = sim.platform().CallCounts().at("CloseEvent");
  sim.Run("finalisers", [&] { DRIVER_FN(sim.image(), FlashRegionCloseExitBootServicesEvent)(); });
  EXPECT_EQ(sim.platform().CallCounts().at("CloseEvent"), closes) << "no second close of a closed event";
}

// The volume header's length field lies at region offset 0x30: a region too small to
// hold it is no volume, and nothing beyond the region is read.
TEST(FlashRegionService, AVolumeRegionTooSmallForTheHeaderLengthIsNoVolume) {
  struct Case {
    uint64_t size;
    bool volume;
  };
  // The length field is two bytes, at 0x30 and 0x31, so a region needs 0x32 bytes to hold it. Size
  // 0x31 cuts the field in half, 0x32 just fits, and 0 is an empty region.
  for (const Case c : {Case{0x31, false}, Case{0x32, true}, Case{0, false}}) {
    SCOPED_TRACE(c.size);
    // Another region over the same flash puts a header length of 0x48 at offset 0x30.
    std::string header;
    for (int i = 0; i < 0x30; ++i) header += "00 ";
    header += "48 00";
    // The volume region is given no header length of its own. The bytes come from the overlapping
    // region, so 0x48 is in the flash for every size, and a driver that read past a short region
    // would record 0x20048 instead of 0.
    const std::string text = Flash(kNullIdRegion + Region("volume", 0x20000, c.size) +
                                   Region("version", 0x20000, 0x40, "bytes = \"" + header + "\""));
    sim::Simulation sim(sim::LoadScenarioText(text));
    sim.Start();
    EXPECT_EQ(DRIVER_VAR(sim.image(), mNullIdRegionBase), FlashBase(sim) + 0x4000);
    EXPECT_EQ(DRIVER_VAR(sim.image(), mVolumeDataAddress), c.volume ? FlashBase(sim) + 0x20048 : 0u);
    EXPECT_EQ(ExitBootServicesEvent(sim) != nullptr, c.volume);
  }
}

TEST(FlashRegionService, SmmPathTakesTheSmmVariableProtocolAtOnce) {
  sim::Simulation sim(sim::LoadScenarioText(Flash(kNullIdRegion + kVolume) + "[smm]\nin_smm = true\n"));
  static uint64_t variable = 0;
  EFI_HANDLE h = nullptr;
  // Installed before Start, so the service finds the protocol on its first look and has no
  // registration to keep.
  ASSERT_EQ(sim.platform().smmProtocols.Install(&h, gSmmVariableProtocolGuid, &variable, "smm variable"), EFI_SUCCESS);
  sim.Start();
  EXPECT_EQ(DRIVER_VAR(sim.image(), mSmmVariable), &variable);
  EXPECT_EQ(DRIVER_VAR(sim.image(), mFlashRegionSmst), &sim.platform().smst);
  EXPECT_EQ(DRIVER_VAR(sim.image(), mSmmVariableRegistration), nullptr);
  // A volume is present, yet the SMM path leaves the runtime services pointer null and creates no
  // ExitBootServices event. The volume address below is recorded on either path.
  EXPECT_EQ(DRIVER_VAR(sim.image(), mFlashRegionRuntimeServices), nullptr);
  EXPECT_EQ(ExitBootServicesEvent(sim), nullptr);
  EXPECT_EQ(DRIVER_VAR(sim.image(), mVolumeDataAddress), FlashBase(sim) + 0x20060);
}

TEST(FlashRegionService, SmmPathWaitsForTheSmmVariableProtocolAndTheFinaliserCancelsTheWait) {
  sim::Simulation sim(sim::LoadScenarioText(Flash(kVolume) + "[smm]\nin_smm = true\n"));
  sim.Start();
  EXPECT_EQ(DRIVER_VAR(sim.image(), mSmmVariable), nullptr);
  ASSERT_NE(DRIVER_VAR(sim.image(), mSmmVariableRegistration), nullptr);
  // Taken while the service's own registration is in place. Finding the protocol does not remove
  // that registration; the finaliser does, which is why the last check expects exactly one fewer.
  const size_t registrations = sim.platform().smmProtocols.RegistrationCount();

  static uint64_t variable = 0;
  sim.Run("smm variable installed", [&] {
    EFI_HANDLE h = nullptr;
    (void)sim.platform().smmProtocols.Install(&h, gSmmVariableProtocolGuid, &variable, "smm variable");
  });
  EXPECT_EQ(DRIVER_VAR(sim.image(), mSmmVariable), &variable);

  sim.Run("finalisers", [&] { DRIVER_FN(sim.image(), FlashRegionCancelSmmNotify)(); });
  EXPECT_EQ(sim.platform().smmProtocols.RegistrationCount(), registrations - 1);
}

TEST(FlashRegionService, FailedSmmTableLookupLeavesNoNotification) {
  const std::string text = Flash(kVolume) + "[smm]\nin_smm = true\n";
  // Earlier start-up steps ask for the SMM table too; the service's own lookup comes next.
  uint32_t earlier = 0;
  {
    // The probe has the same SMM setting but an empty flash map, so the service finds no volume
    // and stops before its own table lookup. Its count covers the earlier steps alone: if they
    // make 3 lookups, the fault below is set on the 4th.
    sim::Simulation probe(sim::LoadScenarioText(Flash("") + "[smm]\nin_smm = true\n"));
    probe.Start();
    earlier = probe.platform().CallCounts().at("SmmBase2.GetSmstLocation");
  }
  sim::Scenario s = sim::LoadScenarioText(text);
  s.faults.push_back({"SmmBase2.GetSmstLocation", earlier + 1, EFI_DEVICE_ERROR});
  sim::Simulation sim(s);
  sim.Start();
  EXPECT_EQ(DRIVER_VAR(sim.image(), mFlashRegionSmst), nullptr);
  EXPECT_EQ(DRIVER_VAR(sim.image(), mSmmVariableRegistration), nullptr);
  // Other parts of the driver may hold SMM registrations of their own, so the check looks for this
  // protocol's GUID and not for an empty list.
  for (const auto &r : sim.platform().smmProtocols.Registrations()) {
    EXPECT_FALSE(sim::SameGuid(r->guid, gSmmVariableProtocolGuid)) << "no wait for the SMM variable protocol";
  }
}

}  // namespace
