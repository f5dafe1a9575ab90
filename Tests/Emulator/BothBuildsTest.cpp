// The host build and the shipped image as `make package` ships it (no map beside it),
// booted on the same platform, report the same: every address the platform handed
// out, every byte, every status. What differs by design is set aside: the image record
// (each build its own file), the emulator's own figures (instructions, stack), where
// each build's linker put the driver's own globals, and the names of driver code, which
// the host build takes from its symbols and the image gives as image offsets
// (DisplayConfigDxe.efi+0x17C7); the steps, and the finalisers' calls by step, come
// from those names. An address in the flash window compares as its offset there, as the
// window is mapped where the host lets it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "Host/Platform/DriverImage.h"
#include "Host/Record/Digest.h"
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

bool IsHex(const std::string &s, size_t from) {
  return s.size() > from && s.find_first_not_of("0123456789ABCDEFabcdef", from) == std::string::npos;
}

// The report's place for the driver's own globals: each build's linker lays them out.
bool InImage(const sim::BootRun &run, uint64_t v) {
  return v >= sim::kReportedImageBase && v - sim::kReportedImageBase < run.sim->image().Size();
}

// The flash window is where the platform could map it (the real address when free): an
// address in it compares as its offset.
std::optional<std::string> FlashOffset(const sim::BootRun &run, uint64_t v) {
  for (const sim::Bus::MmioRange &r : run.sim->platform().bus.MmioRanges()) {
    if (r.device == nullptr && v >= r.base && v - r.base < r.size) return r.name + "+" + sim::Hex(v - r.base);
  }
  return std::nullopt;
}

std::string MaskString(const sim::BootRun &run, const std::string &s) {
  if (s.rfind("0x", 0) == 0 && IsHex(s, 2) && s.size() <= 18) {
    const uint64_t v = std::stoull(s.substr(2), nullptr, 16);
    if (auto flash = FlashOffset(run, v)) return *flash;
    return InImage(run, v) ? "<image address>" : s;
  }
  return s;
}

nlohmann::json Mask(const sim::BootRun &run, nlohmann::json j) {
  if (j.is_string()) return MaskString(run, j.get<std::string>());
  if (j.is_object() || j.is_array()) {
    for (auto &v : j) v = Mask(run, v);
  }
  return j;
}

// Keys whose values are names of driver code, or grouped by them (the finalisers' calls
// are grouped by the step that made them, known by name).
bool NamesDriverCode(const std::string &key) {
  for (const char *k : {"caller", "callers", "step", "entry_steps", "entry_steps_unnamed", "finalisers", "variable"}) {
    if (key == k) return true;
  }
  return false;
}

// A text of the image's equals the host's text where each image offset stands for a
// function name (and the offset into it) of the host build's.
bool SameApartFromCodeNames(const std::string &host, const std::string &image) {
  static const std::regex offset(R"(DisplayConfigDxe(-PolicyOverrideOff)?\.efi\+0x[0-9A-F]+)");
  if (!std::regex_search(image, offset)) return false;
  std::string pattern;
  size_t at = 0;
  for (auto it = std::sregex_iterator(image.begin(), image.end(), offset); it != std::sregex_iterator(); ++it) {
    pattern += std::regex_replace(image.substr(at, it->position() - at), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    pattern += R"([A-Za-z_][A-Za-z0-9_]*(\+0x[0-9A-F]+)?)";
    at = it->position() + it->length();
  }
  pattern += std::regex_replace(image.substr(at), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  return std::regex_match(host, std::regex(pattern));
}

// Every difference, with its place and both values.
void Differences(const nlohmann::json &host, const nlohmann::json &image, const std::string &path,
                 std::vector<std::string> &out) {
  if (host.type() == image.type() && host.is_object()) {
    for (auto it = host.begin(); it != host.end(); ++it) {
      if (NamesDriverCode(it.key())) continue;
      Differences(it.value(), image.contains(it.key()) ? image[it.key()] : nlohmann::json("<absent>"),
                  path + "/" + it.key(), out);
    }
    for (auto it = image.begin(); it != image.end(); ++it) {
      if (!host.contains(it.key()) && !NamesDriverCode(it.key())) {
        out.push_back(path + "/" + it.key() + ": host <absent>, image " + it.value().dump());
      }
    }
    return;
  }
  if (host.type() == image.type() && host.is_array() && host.size() == image.size()) {
    for (size_t i = 0; i < host.size(); ++i) Differences(host[i], image[i], path + "/" + std::to_string(i), out);
    return;
  }
  if (host.is_string() && image.is_string() && SameApartFromCodeNames(host.get<std::string>(), image.get<std::string>())) {
    return;
  }
  if (host != image) out.push_back(path + ": host " + host.dump() + ", image " + image.dump());
}

std::string Joined(const std::vector<std::string> &lines) {
  std::ostringstream s;
  for (const std::string &l : lines) s << "  " << l << "\n";
  return s.str();
}

// One boot at a time: the flash window's fixed address is the boot's while it lives.
nlohmann::json MaskedReport(const sim::Scenario &scenario) {
  sim::BootRun run = sim::RunBoot(scenario);
  run.fullBytes = true;  // every lock box byte is compared
  nlohmann::json j = Mask(run, sim::ReportJson(run, false));
  // The file is each build's own (checked by the caller); what its behaviour showed is not.
  for (const char *key : {"file", "build", "size", "sha256"}) j["file_" + std::string(key)] = j["driver_image"][key];
  for (const char *key : {"file", "build", "size", "sha256"}) j["driver_image"].erase(key);
  return j;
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
  Differences(host, image, "", diffs);
  EXPECT_TRUE(diffs.empty()) << (pairs ? "the pair sweeps differ\n" : "the sweeps differ\n") << Joined(diffs);
  EXPECT_GT(host["cases"].size(), 10u);
  EXPECT_EQ(host["failed"], 0) << "the driver fails its judges on " << scenario.name;
}

std::vector<std::string> ExampleFiles() {
  std::vector<std::string> files;
  for (const auto &e : std::filesystem::directory_iterator(simtest::SourcePath("Examples"))) {
    if (e.path().extension() == ".toml") files.push_back(e.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string ExampleTestName(const ::testing::TestParamInfo<std::string> &i) {
  std::string n = i.param.substr(0, i.param.find('.'));
  for (char &c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
}

class BothBuilds : public ::testing::TestWithParam<std::string> {};

TEST_P(BothBuilds, ExampleReportsTheSame) {
  sim::Scenario scenario = sim::LoadScenarioFile(simtest::SourcePath("Examples/" + GetParam()));
  ASSERT_TRUE(std::filesystem::exists(ShippedImagePath(scenario))) << "build the images first: make efi";
  nlohmann::json host = MaskedReport(scenario);
  scenario.image = ShippedImagePath(scenario);
  nlohmann::json image = MaskedReport(scenario);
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
  Differences(host, image, "", diffs);
  EXPECT_TRUE(diffs.empty()) << GetParam() << ": the two builds differ\n" << Joined(diffs);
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

INSTANTIATE_TEST_SUITE_P(Examples, BothBuilds, ::testing::ValuesIn(ExampleFiles()),
                         ExampleTestName);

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
                         ExampleTestName);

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
    Differences(host, shipped, "", diffs);
    EXPECT_TRUE(diffs.empty()) << "the two builds differ\n" << Joined(diffs);
    EXPECT_FALSE(shipped["spi_transactions"].empty());
  }
  EXPECT_EQ(sim::SfdpProbeJson(sim::ProbeSfdp(example, image), example)["status"], "EFI_SUCCESS");
  EXPECT_EQ(sim::SfdpProbeJson(sim::ProbeSfdp(dumps[1].second, image), dumps[1].second)["status"], "EFI_UNSUPPORTED");
}

}  // namespace
