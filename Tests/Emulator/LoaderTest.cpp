// The shipped image as the loader places it, and the images it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "Host/Emulator/EfiImage.h"
#include "Host/Platform/Faults.h"
#include "Host/Platform/Simulation.h"
#include "Host/Report/Report.h"
#include "Host/Scenario/Scenario.h"
#include "SimTest.h"

namespace {

std::vector<uint8_t> Shipped() {
  std::ifstream in(simtest::SourcePath("build/efi/DisplayConfigDxe.efi"), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Stores the low n bytes of v little-endian, in place: 0x014C with n = 2 becomes 4C 01. The vector
// never grows, since at() throws past its end.
void Put(std::vector<uint8_t> &b, size_t at, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// Takes only the low 16 bits of the header offset, which is enough while the PE header starts
// below 64 KiB.
size_t PeOffset(const std::vector<uint8_t> &b) { return b.at(0x3C) | size_t{b.at(0x3D)} << 8; }

TEST(EfiLoader, PlacesTheImageAwayFromItsPreferredBaseWithNamesFromTheMap) {
  const std::vector<uint8_t> file = Shipped();
  ASSERT_FALSE(file.empty()) << "build the image first: make efi";
  const sim::EfiImage &image = sim::EfiImage::Get(simtest::SourcePath("build/efi/DisplayConfigDxe.efi"));
  EXPECT_NE(image.Base(), image.PreferredBase());
  EXPECT_TRUE(image.Contains(image.EntryAddress()));
  EXPECT_EQ(image.FunctionAt(image.EntryAddress()), "_ModuleEntryPoint");
  const auto tsc = reinterpret_cast<uint64_t>(image.Symbol("mTscFrequency"));
  EXPECT_TRUE(image.Contains(tsc));
  EXPECT_EQ(image.NameAt(tsc + 2), "mTscFrequency+0x2");
  // Constants sit in a section that can be neither run nor written.
  const auto constants = reinterpret_cast<uint64_t>(image.Symbol("mDefaultDisplayOutputList"));
  bool constantsPlaced = false;
  for (const sim::EfiSection &s : image.Sections()) {
    EXPECT_FALSE(s.execute && s.write) << s.name;
    EXPECT_EQ(s.address % 32, 0u) << s.name;
    if (constants >= s.address && constants < s.address + s.size) {
      constantsPlaced = true;
      EXPECT_FALSE(s.execute || s.write) << s.name << " holds mDefaultDisplayOutputList";
    }
  }
  EXPECT_TRUE(constantsPlaced);
}

// The callers of a traced boot of the image at path, in order.
std::vector<std::string> Callers(const std::string &path) {
  sim::Scenario s = sim::DefaultScenario();
  s.image = path;
  s.keepTrace = s.traceCallers = true;
  const sim::BootRun run = sim::RunBoot(s);
  std::vector<std::string> callers;
  for (const sim::TraceEvent &e : run.sim->platform().trace.Events()) {
    if (e.kind == sim::TraceKind::Call) callers.push_back(e.text);
  }
  return callers;
}

// The image alone, as `make package` ships it, runs: each call's caller is where in the
// image the call is, the same for a copy elsewhere. A map, beside it or given, names the
// functions by their plain names, without the anonymous namespace's hash.
TEST(EfiLoader, AnImageWithoutItsMapRunsAndNamesCallersByImageOffset) {
  ASSERT_FALSE(Shipped().empty()) << "build the image first: make efi";
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("dxe-emu-nomap-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  for (const char *sub : {"a", "b"}) {
    std::filesystem::copy_file(simtest::SourcePath("build/efi/DisplayConfigDxe.efi"), dir / sub / "DisplayConfigDxe.efi",
                               std::filesystem::copy_options::overwrite_existing);
  }
  const std::string a = (dir / "a" / "DisplayConfigDxe.efi").string(), b = (dir / "b" / "DisplayConfigDxe.efi").string();
  EXPECT_FALSE(sim::EfiImage::Get(a).HasNames());
  const std::vector<std::string> bare = Callers(a);
  ASSERT_GT(bare.size(), 50u);
  const std::regex offset("DisplayConfigDxe\\.efi\\+0x[0-9A-F]+");
  for (const std::string &c : bare) EXPECT_TRUE(std::regex_match(c, offset)) << c;
  EXPECT_EQ(Callers(b), bare) << "the offsets follow the image, not where it lies";

  const std::string mapped = (dir / "mapped.efi").string();
  std::filesystem::copy_file(simtest::SourcePath("build/efi/DisplayConfigDxe.efi"), mapped);
  sim::EfiImage::UseMap(mapped, simtest::SourcePath("build/efi/DisplayConfigDxe.map"));
  const std::vector<std::string> named = Callers(mapped);
  ASSERT_EQ(named.size(), bare.size());
  EXPECT_EQ(named, Callers(simtest::SourcePath("build/efi/DisplayConfigDxe.efi"))) << "the map beside it names the same";
  for (const std::string &c : named) EXPECT_EQ(c.find_first_of("?@+."), std::string::npos) << c;
  EXPECT_NE(std::find(named.begin(), named.end(), "SendRequest"), named.end());

  // A fault and a tamper naming a caller happen in the named image; in the bare one
  // they cannot, and the report says why.
  const sim::Scenario byCaller = sim::LoadScenarioText(
      "[[fault]]\nservice = \"LocateProtocol\"\ncaller = \"LocateSmmBase2\"\n"
      "[[tamper]]\ntarget = \"boot_script.record\"\noffset = 23\nbytes = \"00\"\n"
      "service = \"LocateProtocol\"\ncall = 3\ncaller = \"LocateSmmBase2\"\n");
  for (const std::string &path : {mapped, a}) {
    SCOPED_TRACE(path);
    sim::Scenario s = byCaller;
    s.image = path;
    const nlohmann::json j = sim::ReportJson(sim::RunBoot(s), false);
    const nlohmann::json &tamper = j["tampers"].at(0);
    if (path == mapped) {
      EXPECT_TRUE(j["unfired_faults"].empty()) << j["unfired_faults"].dump();
      EXPECT_EQ(tamper["applied"], true) << tamper.dump();
      continue;
    }
    ASSERT_EQ(j["unfired_faults"].size(), 1u);
    for (const auto &why : {j["unfired_faults"][0]["not_fired_because"], tamper["not_applied_because"]}) {
      EXPECT_NE(why.get<std::string>().find("no map to name its functions"), std::string::npos) << why;
      EXPECT_NE(why.get<std::string>().find("\"LocateSmmBase2\""), std::string::npos) << why;
    }
  }
  std::filesystem::remove_all(dir);
}

// A boot that stops in start-up names its step in the host build; the shipped image's
// calls name none, and the report says so rather than listing no step silently.
TEST(EfiLoader, AStopInStartUpSaysWhyTheImageNamesNoStep) {
  ASSERT_FALSE(Shipped().empty()) << "build the image first: make efi";
  sim::Scenario s = sim::LoadScenarioText("[cpu]\nhalt = \"stop\"\n[[fault]]\nservice = \"InstallProtocolInterface\"\ncall = 2\n");
  const nlohmann::json host = sim::ReportJson(sim::RunBoot(s), false);
  EXPECT_FALSE(host["entry_steps"].empty());
  EXPECT_FALSE(host.contains("entry_steps_unnamed"));
  s.image = simtest::SourcePath("build/efi/DisplayConfigDxe.efi");
  const nlohmann::json image = sim::ReportJson(sim::RunBoot(s), false);
  EXPECT_EQ(image["outcome"], "halted");
  EXPECT_TRUE(image["entry_steps"].empty());
  EXPECT_EQ(image["entry_steps_unnamed"], "the image's step functions are inlined into its entry: no call names its step");
}

TEST(EfiLoader, RefusesWhatADispatcherWouldNotLoad) {
  const std::vector<uint8_t> good = Shipped();
  ASSERT_FALSE(good.empty()) << "build the image first: make efi";
  const size_t pe = PeOffset(good), optional = pe + 24;
  struct Case {
    const char *what;
    size_t at;
    uint64_t value;
    unsigned width;
    const char *refusal;
  };
  // Each row overwrites one header field. 0x1800 has two bits set, so it is no power of two, and
  // 0x7FFFFFF0 lies far beyond the image's end.
  const Case cases[] = {
      {"no MZ", 0, 0x0000, 2, "no MZ header"},
      {"not PE", pe, 0, 4, "no PE signature"},
      {"i386", pe + 4, 0x014C, 2, "is not x64"},
      {"PE32", optional, 0x10B, 2, "not a PE32+ image"},
      {"application", optional + 68, 10, 2, "is not an EFI boot-service or runtime driver"},
      {"odd alignment", optional + 32, 0x1800, 4, "is not a power of two"},
      {"entry outside", optional + 16, 0x7FFFFFF0, 4, "lies outside the image"},
  };
  for (const Case &c : cases) {
    // A fresh copy for every row keeps one patch from causing the next row's refusal.
    std::vector<uint8_t> bad = good;
    Put(bad, c.at, c.value, c.width);
    EXPECT_NE(sim::CheckEfiImage(bad).find(c.refusal), std::string::npos) << c.what << ": " << sim::CheckEfiImage(bad);
  }
  // The unpatched bytes must pass, or the refusals above would prove nothing about the patched
  // fields.
  EXPECT_EQ(sim::CheckEfiImage(good), "");

  // An import directory: a firmware loader resolves nothing, so the image is refused.
  std::vector<uint8_t> imports = good;
  // Directory entry 1 is the import table: first its RVA, then a size of 20 bytes, the length of
  // one import descriptor.
  Put(imports, optional + 112 + 8 * 1, 0x1000, 4);
  Put(imports, optional + 112 + 8 * 1 + 4, 20, 4);
  try {
    // The constructor has to throw; reaching the next line is the failure.
    sim::EfiImage image("imports.efi", imports, "");
    ADD_FAILURE() << "an image with imports was loaded";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("imports from"), std::string::npos) << e.what();
  }
}

}  // namespace
