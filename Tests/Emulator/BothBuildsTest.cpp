// The host build and the shipped image as `make package` ships it (no map beside it),
// booted on the same platform, report the same: every address the platform handed
// out, every byte, every status. What differs by design is set aside as
// Host/Report/Compare.h says, and the emulator's own figures (instructions, stack).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "Host/Platform/DriverImage.h"
#include "Host/Record/Digest.h"
#include "Host/Report/Compare.h"
#include "Host/Report/Report.h"
#include "Host/Platform/Simulation.h"
#include "Host/Scenario/InputFile.h"
#include "Host/SpiFlash/SfdpProbe.h"
#include "Host/Sweep/Sweep.h"
#include "SimTest.h"

namespace {

std::string DigestHex(const std::vector<uint8_t> &bytes) {
  std::string hex;
  char two[3];
  for (uint8_t b : sim::Sha256(bytes.data(), bytes.size())) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// The shipped image built with the scenario's PcdDisplayPolicyOverride, alone in a
// directory of its own as the package has it: no map names its code.
std::string ShippedImagePath(const sim::Scenario &s) {
  const std::string file = s.displayPolicyOverride ? "DisplayConfigDxe.efi" : "DisplayConfigDxe-PolicyOverrideOff.efi";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("dxe-both-builds-" + std::to_string(getpid()));
  const std::filesystem::path built = simtest::SourcePath("build/efi/" + file);
  if (!std::filesystem::exists(built)) return built.string();
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(built, dir / file, std::filesystem::copy_options::skip_existing);
  return (dir / file).string();
}

// The emulator's own figures for the image's stack, checked against the budget and set aside.
void TakeStackFigures(nlohmann::json &image) {
  ASSERT_TRUE(image.contains("deepest_stack"));
  EXPECT_EQ(image["deepest_stack"]["budget"], sim::kStackBudget);
  EXPECT_LE(image["deepest_stack"]["bytes"], sim::kStackBudget);
  EXPECT_GT(image["deepest_stack"]["bytes"], 256u);
  image.erase("deepest_stack");
  image["listing"].erase("deepest_stack_bytes");
  for (auto &c : image["cases"]) {
    EXPECT_EQ(c.contains("deepest_stack_bytes"), !c["injected_status"].is_null()) << c.dump();
    c.erase("deepest_stack_bytes");
  }
}

// The sweep of a scenario in each build, as its JSON gives it.
void ExpectSweepsTheSame(sim::Scenario scenario, bool pairs) {
  nlohmann::json host = sim::SweepJson(sim::RunSweep(scenario, pairs));
  scenario.image = ShippedImagePath(scenario);
  nlohmann::json image = sim::SweepJson(sim::RunSweep(scenario, pairs));
  TakeStackFigures(image);
  std::vector<std::string> diffs;
  sim::Differences(host, image, "", diffs);
  EXPECT_TRUE(diffs.empty()) << (pairs ? "the pair sweeps differ\n" : "the sweeps differ\n") << sim::JoinedDifferences(diffs);
  EXPECT_GT(host["cases"].size(), 10u);
  EXPECT_EQ(host["failed"], 0) << "the driver fails its judges on " << scenario.name;
}

class BothBuilds : public ::testing::TestWithParam<std::string> {};

TEST_P(BothBuilds, ExampleReportsTheSame) {
  sim::Scenario scenario = sim::LoadScenarioFile(simtest::SourcePath("Examples/" + GetParam()));
  ASSERT_TRUE(std::filesystem::exists(ShippedImagePath(scenario))) << "build the images first: make efi";
  nlohmann::json host = sim::MaskedReport(scenario);
  scenario.image = ShippedImagePath(scenario);
  nlohmann::json image = sim::MaskedReport(scenario);
  const sim::DriverVariant variant = scenario.displayPolicyOverride ? sim::DriverVariant::Override : sim::DriverVariant::NoOverride;
  EXPECT_EQ(host["file_file"], sim::VariantFileName(variant));
  EXPECT_EQ(host["file_build"], "host build");
  EXPECT_EQ(image["file_file"], std::filesystem::path(scenario.image).filename().string());
  EXPECT_EQ(image["file_build"], "shipped image");
  const std::vector<uint8_t> bytes = sim::ReadInputFile(scenario.image, "driver image", sim::kDriverImageLimit);
  EXPECT_EQ(image["file_size"], bytes.size());
  EXPECT_EQ(image["file_sha256"], DigestHex(bytes));
  EXPECT_EQ(image["driver_image"]["policy_disagrees"], false);
  for (auto *j : {&host, &image}) {
    for (const char *key : {"file_file", "file_build", "file_size", "file_sha256"}) j->erase(key);
  }
  std::vector<std::string> diffs;
  sim::Differences(host, image, "", diffs);
  EXPECT_TRUE(diffs.empty()) << GetParam() << ": the two builds differ\n" << sim::JoinedDifferences(diffs);
}

TEST_P(BothBuilds, ExampleSweepsTheSame) {
  const sim::Scenario scenario = sim::LoadScenarioFile(simtest::SourcePath("Examples/" + GetParam()));
  ASSERT_TRUE(std::filesystem::exists(ShippedImagePath(scenario))) << "build the images first: make efi";
  ExpectSweepsTheSame(scenario, false);
}

// The policy the image's behaviour shows, never the scenario's: either image on a
// scenario of either setting, and the report says when the two disagree.
TEST(BothBuildsImage, TheReportGivesThePolicyTheImageShowed) {
  struct Case {
    bool scenarioPolicy, imagePolicy;
  } const cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (const Case &c : cases) {
    sim::Scenario scenario = sim::DefaultScenario();
    scenario.displayPolicyOverride = c.imagePolicy;
    scenario.image = ShippedImagePath(scenario);
    scenario.displayPolicyOverride = c.scenarioPolicy;
    SCOPED_TRACE(scenario.image + (c.scenarioPolicy ? " on a TRUE scenario" : " on a FALSE scenario"));
    const sim::BootRun run = sim::RunBoot(scenario);
    const nlohmann::json j = sim::ReportJson(run, false)["driver_image"];
    EXPECT_EQ(j["policy_override"], c.imagePolicy);
    EXPECT_EQ(j["scenario_policy_override"], c.scenarioPolicy);
    EXPECT_EQ(j["policy_disagrees"], c.scenarioPolicy != c.imagePolicy);
    std::ostringstream text;
    sim::ReportText(run, false, text);
    const std::string seen = std::string("PcdDisplayPolicyOverride ") + (c.imagePolicy ? "TRUE" : "FALSE") +
                             " as its display list showed\n";
    EXPECT_NE(text.str().find(seen), std::string::npos) << text.str().substr(0, 600);
    EXPECT_EQ(text.str().find(" disagrees with the image's ") != std::string::npos, c.scenarioPolicy != c.imagePolicy);
  }
}

// Boards the board fuzz target found the builds disagreeing on. A 32 MiB flash at
// 0xFE000000 has the FCH's SMI control register (0xFED80298) inside its window: the
// register answers in both builds, not the flash bytes beneath it.
TEST(BothBuildsBoard, BoardsTheFuzzerFoundReportTheSame) {
  const char *const boards[] = {
      "[flash]\nsize = 0x2000000\n",
  };
  for (const char *toml : boards) {
    SCOPED_TRACE(toml);
    sim::Scenario scenario = sim::LoadScenarioText(toml);
    ASSERT_TRUE(std::filesystem::exists(ShippedImagePath(scenario))) << "build the images first: make efi";
    nlohmann::json host = sim::MaskedReport(scenario);
    scenario.image = ShippedImagePath(scenario);
    nlohmann::json image = sim::MaskedReport(scenario);
    EXPECT_EQ(image["device_misuse"], nlohmann::json::array());
    for (auto *j : {&host, &image}) {
      for (const char *key : {"file_file", "file_build", "file_size", "file_sha256"}) j->erase(key);
    }
    std::vector<std::string> diffs;
    sim::Differences(host, image, "", diffs);
    EXPECT_TRUE(diffs.empty()) << "the two builds differ\n" << sim::JoinedDifferences(diffs);
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, BothBuilds, ::testing::ValuesIn(simtest::ExampleFiles()),
                         simtest::ExampleTestName);

// The sweep judges each boot by what the platform saw; both builds give the same cases,
// with either setting of PcdDisplayPolicyOverride, and the same pairs of faults.
TEST(BothBuildsSweep, DefaultPlatformSweepsTheSame) {
  for (const bool policyOverride : {true, false}) {
    SCOPED_TRACE(policyOverride ? "PcdDisplayPolicyOverride TRUE" : "PcdDisplayPolicyOverride FALSE");
    sim::Scenario scenario = sim::DefaultScenario();
    scenario.displayPolicyOverride = policyOverride;
    ASSERT_TRUE(std::filesystem::exists(ShippedImagePath(scenario))) << "build the images first: make efi";
    ExpectSweepsTheSame(scenario, false);
  }
}

// Every example passes the pair sweep in the host build, whose boots are cheap.
TEST_P(BothBuilds, ExamplePairSweepPassesOnTheHostBuild) {
  const sim::Scenario scenario = sim::LoadScenarioFile(simtest::SourcePath("Examples/" + GetParam()));
  const nlohmann::json j = sim::SweepJson(sim::RunSweep(scenario, true));
  EXPECT_EQ(j["failed"], 0) << "the driver fails its judges in a pair of faults on " << scenario.name;
}

// A pair sweep boots thousands of times under the emulator: the default platform, and
// an SMM one whose S3 path has the most calls, stand for the rest.
class BothBuildsPairs : public ::testing::TestWithParam<std::string> {};

TEST_P(BothBuildsPairs, PairSweepsTheSame) {
  const sim::Scenario scenario = sim::LoadScenarioFile(simtest::SourcePath("Examples/" + GetParam()));
  ASSERT_TRUE(std::filesystem::exists(ShippedImagePath(scenario))) << "build the images first: make efi";
  ExpectSweepsTheSame(scenario, true);
}

INSTANTIATE_TEST_SUITE_P(Examples, BothBuildsPairs, ::testing::Values("default.toml", "s3-smm-legacy-boot.toml"),
                         simtest::ExampleTestName);

// dxe-sim sfdp: the shipped image, asked through its own catalogue step, derives what the
// host build's identification derives, from the repository's dump and from dumps it refuses.
TEST(BothBuildsSfdp, DumpsIdentifyTheSame) {
  const std::string image = ShippedImagePath(sim::DefaultScenario());
  ASSERT_TRUE(std::filesystem::exists(image)) << "build the images first: make efi";
  const std::vector<uint8_t> example = sim::ReadInputFile(simtest::SourcePath("Examples/sfdp-16mib.bin"), "SFDP image", sim::kSfdpLimit);
  std::vector<uint8_t> farTable = example;
  farTable[12] = 0xF0;  // the table pointer past the end of the dump
  const std::pair<const char *, std::vector<uint8_t>> dumps[] = {
      {"the example", example},
      {"no signature", std::vector<uint8_t>(64, 0xFF)},
      {"header only", std::vector<uint8_t>(example.begin(), example.begin() + 16)},
      {"table out of the dump", farTable},
  };
  for (const auto &[what, dump] : dumps) {
    SCOPED_TRACE(what);
    const nlohmann::json host = sim::SfdpProbeJson(sim::ProbeSfdp(dump), dump);
    const nlohmann::json shipped = sim::SfdpProbeJson(sim::ProbeSfdp(dump, image), dump);
    std::vector<std::string> diffs;
    sim::Differences(host, shipped, "", diffs);
    EXPECT_TRUE(diffs.empty()) << "the two builds differ\n" << sim::JoinedDifferences(diffs);
    EXPECT_FALSE(shipped["spi_transactions"].empty());
  }
  EXPECT_EQ(sim::SfdpProbeJson(sim::ProbeSfdp(example, image), example)["status"], "EFI_SUCCESS");
  EXPECT_EQ(sim::SfdpProbeJson(sim::ProbeSfdp(dumps[1].second, image), dumps[1].second)["status"], "EFI_UNSUPPORTED");
}

}  // namespace
