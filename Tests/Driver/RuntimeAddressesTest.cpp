// A runtime image hands every pointer variable the start-up steps name to the address
// registration protocol, in start-up order, and a failed module entry takes them back
// in the finalisers' order. A boot-service image hands over nothing.
#include "FlashMap/FlashFixture.h"
#include "Host/Environment/State.h"
#include "Library/RuntimeRegistrationLib.h"
#include "Library/SpiFlashLib.h"
#include "SimTest.h"
#include "Tests/DriverGlobals.h"

using namespace sim;

namespace {

struct Named {
  bool registered;
  std::string variable;
  bool operator==(const Named &) const = default;
  friend std::ostream &operator<<(std::ostream &os, const Named &n) {
    return os << (n.registered ? "+" : "-") << n.variable;
  }
};

std::vector<Named> Registrations(Simulation &sim) {
  const DriverImage &img = sim.image();
  const std::pair<const void *, const char *> variables[] = {
      {&DRIVER_VAR(img, mAddressRegistration), "mAddressRegistration"},
      {&DRIVER_VAR(img, mFlashRegionRuntimeServices), "mFlashRegionRuntimeServices"},
      {&DRIVER_VAR(img, mNullIdRegionBase), "mNullIdRegionBase"},
      {&DRIVER_VAR(img, mVolumeDataAddress), "mVolumeDataAddress"},
      {&DRIVER_VAR(img, mActiveFlashPart), "mActiveFlashPart"},
  };
  std::vector<Named> out;
  for (const auto &r : sim.platform().Part<sim::EnvironmentState>().addressRegistrations) {
    std::string name = Hex(r.address);
    for (const auto &[address, n] : variables) {
      if (reinterpret_cast<uint64_t>(address) == r.address) name = n;
    }
    out.push_back({r.registered, name});
  }
  return out;
}

Scenario Board(bool runtime, bool entryFails) {
  Scenario s = LoadScenarioText(flashtest::Flash(flashtest::Region("flash-map-id", 0x4000, 0x1000) +
                                                 flashtest::Region("volume", 0x20000, 0x40000)));
  s.runtimeImage = runtime;
  if (entryFails) s.faults.push_back({"InstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES, "DisplayConfigEntryPoint"});
  return s;
}

}  // namespace

TEST(RuntimeAddresses, RegisteredInStartUpOrderAndWithdrawnInFinaliserOrder) {
  const std::vector<Named> registered = {{true, "mAddressRegistration"},
                                         {true, "mFlashRegionRuntimeServices"},
                                         {true, "mNullIdRegionBase"},
                                         {true, "mVolumeDataAddress"},
                                         {true, "mActiveFlashPart"}};
  {
    Simulation sim(Board(true, false));
    ASSERT_EQ(sim.Start().outcome, Outcome::Completed);
    EXPECT_EQ(Registrations(sim), registered);
  }
  Simulation sim(Board(true, true));
  ASSERT_EQ(sim.Start().outcome, Outcome::Completed);
  ASSERT_EQ(sim.entryStatus, EFI_OUT_OF_RESOURCES);
  std::vector<Named> expected = registered;
  for (const char *withdrawn : {"mActiveFlashPart", "mFlashRegionRuntimeServices", "mNullIdRegionBase",
                                "mVolumeDataAddress", "mAddressRegistration"}) {
    expected.push_back({false, withdrawn});
  }
  EXPECT_EQ(Registrations(sim), expected);
}

TEST(RuntimeAddresses, ABootServiceImageRegistersNothing) {
  for (bool entryFails : {false, true}) {
    Simulation sim(Board(false, entryFails));
    ASSERT_EQ(sim.Start().outcome, Outcome::Completed);
    EXPECT_TRUE(Registrations(sim).empty()) << "entry fails: " << entryFails;
  }
}

// Every finaliser step has something to undo on this board; the firmware sees them in
// the fixed order, ending with the debug mask protocol leaving the image handle.
TEST(FinaliserSequence, RunsTheTenStepsInOrderAfterAFailedEntry) {
  Simulation sim(Board(true, true));
  ASSERT_EQ(sim.Start().outcome, Outcome::Completed);
  const auto &events = sim.platform().trace.Events();
  size_t failedInstall = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == TraceKind::Call && std::string(events[i].name) == "InstallProtocolInterface") failedInstall = i;
  }
  std::vector<std::string> calls;
  for (size_t i = failedInstall + 1; i < events.size(); ++i) {
    if (events[i].kind == TraceKind::Call) calls.emplace_back(events[i].name);
  }
  const std::vector<std::string> expected = {
      "CloseEvent",                              // 1 the boot-manager strings' notification
      "AddressRegistration.UnregisterAddress",   // 2 mActiveFlashPart
      "CloseEvent",                              // 3 the flash region service's ExitBootServices event
      "AddressRegistration.UnregisterAddress",   // 4 its three addresses
      "AddressRegistration.UnregisterAddress",
      "AddressRegistration.UnregisterAddress",
      "AddressRegistration.UnregisterAddress",   // 6 the protocol pointer (5 has nothing outside SMM)
      "CloseEvent",                              // 7 the flash map's ExitBootServices event
      "CloseEvent",                              // 8 the S3 save library's two events
      "CloseEvent",
      "CloseEvent",                              // 9 the boot script: its event, PCD and page
      "Pcd.Set64",
      "FreePages",
      "UninstallMultipleProtocolInterfaces",     // 10 the debug mask protocol
  };
  EXPECT_EQ(calls, expected);
  EXPECT_TRUE(sim.platform().events.Open().empty()) << "every event the driver made is closed";
}
