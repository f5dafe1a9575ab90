// The attack sweep: what the read watch learns, that a row's replay line gives the same
// boot, and every example's sweep on the current driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Host/Platform/Simulation.h"
#include "Host/Sweep/Attacks.h"
#include "Host/Sweep/Sweep.h"
#include "SimTest.h"

namespace {

sim::Scenario Example(const std::string &file) { return sim::LoadScenarioFile(simtest::SourcePath("Examples/" + file)); }

const sim::AttackField *FindField(const sim::AttackResult &r, const std::string &object, uint64_t offset,
                                  const std::string &caller) {
  for (const sim::AttackField &f : r.fields) {
    if (f.object == object && f.offset == offset && f.caller == caller) return &f;
  }
  return nullptr;
}

// The SMM instance reads the region table once at start-up, the shared record once at SMM
// ready-to-lock (a 24-byte copy: three pointer-sized fields), the answers of the lock
// box service from the communication buffer, and the table's terminator at the end of
// boot; the DXE-only board reads none of them.
TEST(AttackSweep, LearnsEveryReadOfSharedMemoryBySmmCode) {
  const sim::AttackResult r = sim::RunAttacks(Example("s3-smm-legacy-boot.toml"));
  struct Want {
    const char *object;
    uint64_t offset;
    unsigned width;
    const char *caller;
  };
  const Want wants[] = {
      {"smm_communication.region_table", 4, 4, "LockBoxTakeCommBuffer"},
      {"smm_communication.region_table", 8, 4, "LockBoxTakeCommBuffer"},
      {"smm_communication.region_table", 16, 4, "LockBoxTakeCommBuffer"},
      {"smm_communication.region_table", 24, 8, "LockBoxTakeCommBuffer"},
      {"boot_script.record", 0, 8, "BootScriptOnSmmReadyToLock"},
      {"boot_script.record", 8, 8, "BootScriptOnSmmReadyToLock"},
      {"boot_script.record", 16, 8, "BootScriptOnSmmReadyToLock"},
  };
  for (const Want &w : wants) {
    const sim::AttackField *f = FindField(r, w.object, w.offset, w.caller);
    ASSERT_NE(f, nullptr) << w.object << "+" << w.offset << " by " << w.caller << " was not learnt";
    EXPECT_EQ(f->width, w.width) << w.object << "+" << w.offset;
    EXPECT_FALSE(f->moment.empty()) << w.object << "+" << w.offset;
  }
  // The record is read in one go at SMM ready-to-lock (how many loads the copy takes is
  // the compiler's), never again after a call: nothing to change between two reads.
  EXPECT_FALSE(std::any_of(r.fields.begin(), r.fields.end(), [](const sim::AttackField &f) {
    return f.object == "boot_script.record" && f.caller != "BootScriptOnSmmReadyToLock";
  }));
  EXPECT_FALSE(std::any_of(r.cases.begin(), r.cases.end(), [](const sim::AttackCase &c) {
    return c.field.object == "boot_script.record" && c.kind == "changed between two reads";
  }));
  EXPECT_TRUE(std::any_of(r.fields.begin(), r.fields.end(), [](const sim::AttackField &f) {
    return f.object == "smm_communication.buffer" && f.caller == "BootScriptOnSmmBootEnd";
  }));
  EXPECT_TRUE(r.listingProblems.empty());

  // DXE code before the lock is not watched.
  const sim::AttackResult dxe = sim::RunAttacks(Example("default.toml"));
  EXPECT_TRUE(dxe.fields.empty());
  EXPECT_TRUE(dxe.cases.empty());
  EXPECT_EQ(dxe.Failed(), 0u);
}

// A failed attack's replay line, added to the scenario, gives the same boot and the same
// problems when the fault sweep's judge looks at it.
TEST(AttackSweep, ReplayLineGivesTheSameBoot) {
  const sim::Scenario scenario = Example("s3-smm-smram-unknown.toml");
  const sim::AttackResult r = sim::RunAttacks(scenario);
  const auto failed = std::find_if(r.cases.begin(), r.cases.end(), [](const sim::AttackCase &c) { return !c.Passed(); });
  ASSERT_NE(failed, r.cases.end());
  std::ifstream in(simtest::SourcePath("Examples/s3-smm-smram-unknown.toml"));
  std::stringstream text;
  text << in.rdbuf();
  sim::Scenario replayed = simtest::Toml(sim::AttackReplayLine(*failed) + "\n" + text.str());
  replayed.name = scenario.name;
  ASSERT_EQ(replayed.tampers.size(), scenario.tampers.size() + 1);
  replayed.tampers.back().attack = true;  // as the sweep marks its own
  sim::BootRun run = sim::RunBoot(replayed);
  ASSERT_TRUE(run.sim->platform().tamperRecords.back().applied);
  const std::vector<std::string> problems =
      sim::JudgeBoot(run, {std::nullopt, {}, std::nullopt, {}, {}});
  for (const std::string &p : failed->problems) {
    EXPECT_NE(std::find(problems.begin(), problems.end(), p), problems.end()) << p;
  }
}

// What the sweep finds in the current driver: each a weakness of its SMM side, for its
// owner to mend. Every failed attack of every example must be one of these, and each of
// these must still be found, so the list goes when the driver is mended.
struct Finding {
  const char *object;
  std::vector<uint64_t> offsets;
  const char *caller;
  const char *kind;  // a prefix of the attack's kind
  const char *why;
};
const std::vector<Finding> &Findings() {
  static const std::vector<Finding> kFindings = {
      {"smm_communication.region_table", {4}, "LockBoxTakeCommBuffer", "",
       "a NumberOfEntries past the table's end walks up to 16 entries past it"},
      {"smm_communication.buffer", {32}, "BootScriptOnSmmBootEnd", "",
       "the lock box service's ReturnStatus is read back from the communication buffer, which code outside SMRAM "
       "can change: a restore that failed reads as done, and the boot-time box is saved from the OS's table"},
  };
  return kFindings;
}

bool Matches(const Finding &f, const sim::AttackCase &c) {
  return c.field.object == f.object && c.field.caller == f.caller && c.kind.rfind(f.kind, 0) == 0 &&
         std::find(f.offsets.begin(), f.offsets.end(), c.field.offset) != f.offsets.end();
}

class AttackSweepExample : public ::testing::TestWithParam<std::string> {};

TEST_P(AttackSweepExample, FailsOnlyWhereTheDriverIsKnownWeak) {
  const sim::AttackResult r = sim::RunAttacks(Example(GetParam()));
  EXPECT_TRUE(r.listingProblems.empty()) << GetParam();
  for (const sim::AttackCase &c : r.cases) {
    EXPECT_TRUE(c.applied) << c.field.object << "+" << c.field.offset << ": " << c.outcome;
    if (c.Passed()) continue;
    const auto &all = Findings();
    const auto f = std::find_if(all.begin(), all.end(), [&](const Finding &k) { return Matches(k, c); });
    EXPECT_NE(f, all.end()) << "attack on " << c.field.object << "+" << c.field.offset << " (" << c.kind << ") by "
                            << c.field.caller << " succeeds: " << (c.problems.empty() ? "" : c.problems.front())
                            << "\n  replay: " << sim::AttackReplayLine(c);
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, AttackSweepExample, ::testing::ValuesIn(simtest::ExampleFiles()),
                         simtest::ExampleTestName);

// Each finding, on the example that shows it: still there until the driver is mended.
TEST(AttackSweep, EveryKnownFindingIsStillFound) {
  const struct {
    size_t finding;
    const char *example;
  } shows[] = {{0, "s3-smm-smram-unknown.toml"}, {1, "s3-smm-restore-fails.toml"}};
  for (const auto &s : shows) {
    const sim::AttackResult r = sim::RunAttacks(Example(s.example));
    const Finding &f = Findings()[s.finding];
    EXPECT_TRUE(std::any_of(r.cases.begin(), r.cases.end(),
                            [&](const sim::AttackCase &c) { return !c.Passed() && Matches(f, c); }))
        << s.example << " no longer shows: " << f.why;
  }
}

}  // namespace
