#include <gtest/gtest.h>

#include "Host/Environment/State.h"
#include "Host/Platform/Simulation.h"
#include "Host/Report/Status.h"
#include "Host/Environment/Scenario.h"
#include "Library/RuntimeRegistrationLib.h"
#include "Protocol/DebugMask.h"
#include "Tests/DriverGlobals.h"

namespace {

// One logged step, either a registration or a withdrawal. The equality and stream operators let
// EXPECT_EQ compare whole vectors and print a mismatch as +address or -address.
struct Registration {
  bool registered;
  uint64_t address;
  bool operator==(const Registration &) const = default;
  friend std::ostream &operator<<(std::ostream &os, const Registration &r) {
    return os << (r.registered ? "+" : "-") << sim::Hex(r.address);
  }
};

// Registrations of the protocol pointer itself; other steps register variables of their own.
std::vector<Registration> Registrations(const sim::Simulation &sim) {
  const uint64_t pointer = reinterpret_cast<uint64_t>(&DRIVER_VAR(sim.image(), mAddressRegistration));
  std::vector<Registration> out;
  for (const auto &r : sim.platform().Part<sim::EnvironmentState>().addressRegistrations) {
    if (r.address == pointer) out.push_back({r.registered, r.address});
  }
  return out;
}

bool AwaitsTheProtocol(const sim::Simulation &sim) {
  for (const auto &r : sim.platform().protocols.Registrations()) {
    if (sim::SameGuid(r->guid, gAddressRegistrationProtocolGuid)) return true;
  }
  return false;
}

struct RegistrationCase {
  const char *name;
  bool runtime;
  sim::Presence presence;
  bool inSmm;
  bool registers;       // the address of mAddressRegistration, once
  bool waitsAfterBoot;  // the notification event still open at the end
  // GoogleTest prints parameters through this function; without it a failure would show the raw
  // bytes of the struct.
  friend void PrintTo(const RegistrationCase &c, std::ostream *os) { *os << c.name; }
};

class RuntimeRegistration : public testing::TestWithParam<RegistrationCase> {};

TEST_P(RuntimeRegistration, RegistersThePointerOnlyForARuntimeImage) {
  const RegistrationCase &c = GetParam();
  sim::Scenario s = sim::DefaultScenario();
  s.runtimeImage = c.runtime;
  s.Part<sim::SharedSpec>().addressRegistration = c.presence;
  s.inSmm = c.inSmm;
  sim::Simulation sim(s);
  sim.Start();
  if (c.presence == sim::Presence::Late) {
    EXPECT_TRUE(Registrations(sim).empty());
    EXPECT_TRUE(AwaitsTheProtocol(sim));
    sim.Drive("AddressRegistrationInstalled");
  }

  const uint64_t pointer = reinterpret_cast<uint64_t>(&DRIVER_VAR(sim.image(), mAddressRegistration));
  const std::vector<Registration> expected =
      c.registers ? std::vector<Registration>{{true, pointer}} : std::vector<Registration>{};
  EXPECT_EQ(Registrations(sim), expected);
  EXPECT_EQ(DRIVER_VAR(sim.image(), mIsRuntimeImage), (c.runtime && !c.inSmm) ? TRUE : FALSE);
  EXPECT_EQ(AwaitsTheProtocol(sim), c.waitsAfterBoot);
  EXPECT_EQ(DRIVER_VAR(sim.image(), mAddressRegistrationEvent) != nullptr, c.waitsAfterBoot);
  const bool found = c.presence != sim::Presence::Absent && !c.inSmm;
  EXPECT_EQ(DRIVER_VAR(sim.image(), mAddressRegistration) != nullptr, found);
}

using P = sim::Presence;
// After the name, the values are: runtime, presence, in SMM, registers, still waiting. In
// runtime_absent, for example, nothing is registered and the event stays open.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeRegistration,
    testing::Values(RegistrationCase{"runtime_present", true, P::Present, false, true, false},
                    RegistrationCase{"boot_service_present", false, P::Present, false, false, false},
                    RegistrationCase{"runtime_late", true, P::Late, false, true, false},
                    RegistrationCase{"boot_service_late", false, P::Late, false, false, false},
                    RegistrationCase{"runtime_absent", true, P::Absent, false, false, true},
                    RegistrationCase{"runtime_in_smm", true, P::Present, true, false, false}),
    [](const testing::TestParamInfo<RegistrationCase> &i) { return std::string(i.param.name); });

TEST(RuntimeRegistration, ASecondInstallationRegistersNothingMore) {
  sim::Scenario s = sim::DefaultScenario();
  s.runtimeImage = true;
  s.Part<sim::SharedSpec>().addressRegistration = sim::Presence::Late;
  sim::Simulation sim(s);
  sim.Start();
  sim.Drive("AddressRegistrationInstalled");
  ADDRESS_REGISTRATION_PROTOCOL another{};
  sim.Run("second producer", [&] {
    sim.platform().InstallComponentProtocol(gAddressRegistrationProtocolGuid, &another, "second producer");
  });
  EXPECT_EQ(Registrations(sim).size(), 1u);
}

// The protocol turns up between the set-up's lookup and its notification's first run,
// which comes before the set-up returns: the notification registers the pointer and
// closes its event, and a failed entry then withdraws the pointer instead of closing
// the event a second time.
TEST(RuntimeRegistration, FoundByTheFirstNotificationIsWithdrawnAfterAFailedEntry) {
  sim::Scenario s = sim::DefaultScenario();
  s.runtimeImage = true;
  // The set-up's first lookup is the SMM test's; its second, the registration protocol.
  s.faults.push_back({"LocateProtocol", 2, EFI_NOT_FOUND, "InitializeRuntimeRegistration"});
  s.faults.push_back({"InstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES, "DisplayConfigEntryPoint"});
  sim::Simulation sim(s);
  // The run completes although the entry returns an error; the outcome and the entry status are
  // separate results.
  ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
  ASSERT_EQ(sim.entryStatus, EFI_OUT_OF_RESOURCES);
  const uint64_t pointer = reinterpret_cast<uint64_t>(&DRIVER_VAR(sim.image(), mAddressRegistration));
  EXPECT_EQ(Registrations(sim), (std::vector<Registration>{{true, pointer}, {false, pointer}}));
  EXPECT_EQ(DRIVER_VAR(sim.image(), mAddressRegistrationEvent), nullptr);
  EXPECT_TRUE(sim.platform().events.Open().empty());
  for (const auto &e : sim.platform().trace.Events()) EXPECT_NE(e.kind, sim::TraceKind::Fault) << e.text;
}

// The withdraws field is true where the pointer had been registered before the entry failed.
struct FinalizerCase {
  const char *name;
  bool runtime;
  sim::Presence presence;
  bool withdraws;
  friend void PrintTo(const FinalizerCase &c, std::ostream *os) { *os << c.name; }
};

class FailedEntry : public testing::TestWithParam<FinalizerCase> {};

TEST_P(FailedEntry, UndoesTheRegistrationAndTheDebugMaskProtocol) {
  const FinalizerCase &c = GetParam();
  sim::Scenario s = sim::DefaultScenario();
  s.runtimeImage = c.runtime;
  s.Part<sim::SharedSpec>().addressRegistration = c.presence;
  s.faults.push_back({"InstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES, "DisplayConfigEntryPoint"});
  sim::Simulation sim(s);
  sim.Start();
  ASSERT_EQ(sim.entryStatus, EFI_OUT_OF_RESOURCES);

  const uint64_t pointer = reinterpret_cast<uint64_t>(&DRIVER_VAR(sim.image(), mAddressRegistration));
  const std::vector<Registration> expected =
      c.withdraws ? std::vector<Registration>{{true, pointer}, {false, pointer}} : std::vector<Registration>{};
  EXPECT_EQ(Registrations(sim), expected);
  EXPECT_FALSE(AwaitsTheProtocol(sim));
  EXPECT_TRUE(sim.platform().events.Open().empty());
  void *mask = nullptr;
  EXPECT_NE(sim.platform().protocols.HandleProtocol(sim.platform().imageHandle, gDebugMaskProtocolGuid, &mask),
            EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedEntry,
                         testing::Values(FinalizerCase{"runtime_present", true, P::Present, true},
                                         FinalizerCase{"boot_service_present", false, P::Present, false},
                                         FinalizerCase{"runtime_absent", true, P::Absent, false}),
                         [](const testing::TestParamInfo<FinalizerCase> &i) { return std::string(i.param.name); });

}  // namespace
