// The scaling table: each dimension of a scenario grown by ten, the time of what
// `dxe-sim run --json` does (load, boot, report) at n and at 10n, and their ratio. Ten
// times the work may cost at most about ten times the time (ratio <= 12).
#include "ScalingTable.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Host/Report/Report.h"
#include "Host/Sweep/Attacks.h"
#include "Host/Sweep/Sweep.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Only the last part gets id 0x001840EF, the bytes EF 40 18 with the first one lowest. The others
// count up from 0x00100001, so at 1,000 and 10,000 parts none repeats it and a search from the
// front has to pass them all.
std::string Parts(size_t n) {
  std::string t = "[spi_flash]\njedec_id = \"EF 40 18\"\n[flash_catalogue]\nselected_token = 0\n";
  for (size_t i = 1; i <= n; ++i) {
    t += "[[flash_part]]\ntoken = " + std::to_string(i) + "\ninterface_type = 3\nid = " +
         std::to_string(i == n ? 0x001840EF : 0x00100000 + i) + "\nblock_size_256 = 0x10\nblock_count = 0x1000\n";
  }
  return t;
}

std::string Controllers(size_t n) {
  std::string t;
  for (size_t i = 0; i < n; ++i) t += "[[pci]]\nname = \"gpu" + std::to_string(i) + "\"\n";
  return t;
}

std::string Variables(size_t n) {
  std::string t;
  for (size_t i = 0; i < n; ++i) t += "[[variable]]\nname = \"Var" + std::to_string(i) + "\"\ndata = \"01\"\n";
  return t;
}

std::string Pcds(size_t n) {
  std::string t;
  for (size_t i = 1; i <= n; ++i) {
    t += "[[pcd]]\nspace = \"0E6B5A34-0AC1-4E37-9B5C-1F0C2B5E8A11\"\ntoken = " + std::to_string(i) + "\nvalue = 1\n";
  }
  return t;
}

// The separator goes before every event but the first, so two events give one comma and the list
// stays valid TOML.
std::string BootEvents(size_t n) {
  std::string t = "[boot]\nevents = [";
  for (size_t i = 0; i < n; ++i) t += std::string(i ? ", " : "") + "\"DxeSmmReadyToLock\"";
  return t + "]\n";
}

// The poll budget grows with the hold at four times its length, so 1,000,000 held polls come with
// a budget of 4,000,000 and the ratio of the two is the same at n and at 10n.
std::string PspHold(size_t n) {
  return "[cpu]\nsignature = 0x00A20F12\n[psp]\nsmn_value = 0xFDE00123\nhold_polls = " + std::to_string(n) +
         "\n[firmware]\npoll_budget = " + std::to_string(4 * n) +
         "\n[flash_catalogue]\nselected_token = 0\n[[flash_part]]\ntoken = 1\ninterface_type = 3\nid = 0x001840EF\n";
}

std::string TablePages(size_t n) {
  return "[smm]\nin_smm = true\n[boot_script]\nstate = \"earlier-module\"\ntable = \"AA 00 0D 00 00 00 00 00 00 00 00 "
         "00 00\"\ntable_pages = " +
         std::to_string(n) +
         "\n[[smm_communication.region]]\ntype = 4\n[boot]\nevents = [\"AppendBootScript\", \"DxeSmmReadyToLock\", "
         "\"SmmReadyToLock\"]\n";
}

std::string HeapHobs(size_t n) {
  std::string t;
  for (size_t i = 0; i < n; ++i) t += "[[heap_hob]]\n";
  return t;
}

// Seconds of one load, boot and JSON report; the best of five, as other work on a
// shared machine only ever adds time.
double TimeRun(const std::string &toml) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    // The clock starts after the caller has built the text, so only parsing, booting and reporting
    // are timed.
    const auto start = Clock::now();
    sim::Scenario s = sim::LoadScenarioText(toml, "scaling");
    s.keepTrace = false;
    const sim::BootRun run = sim::RunBoot(s);
    const std::string json = sim::ReportJson(run, false).dump();
    // Taken while the run and its JSON still exist, which leaves their destruction out of the
    // figure.
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return *std::min_element(times.begin(), times.end());
}

// Per boot, over eight boots of a flash image file: read once, mapped per boot.
double TimeImageBoots(size_t mib) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() / "dxe-bench-flash.bin";
  {
    // The inner block closes the stream, so the whole file is written out before the scenario that
    // names it is loaded.
    std::ofstream out(path, std::ios::binary);
    const std::string chunk(1 << 20, static_cast<char>(0xFF));
    for (size_t i = 0; i < mib; ++i) out << chunk;
  }
  const sim::Scenario s = sim::LoadScenarioText("[flash]\nimage = \"" + path.string() + "\"\n", "scaling");
  (void)sim::RunBoot(s);
  // The scenario is loaded and one boot is done before the clock starts, so first-use costs stay
  // out of the average of eight.
  const auto start = Clock::now();
  for (int i = 0; i < 8; ++i) (void)sim::RunBoot(s);
  const double perBoot = std::chrono::duration<double>(Clock::now() - start).count() / 8;
  std::filesystem::remove(path);
  return perBoot;
}

// Peak memory of a 10M-poll PSP hold without --trace, in a child of its own so
// that nothing else this process did counts.
long PspHoldPeakMiB() {
  // The child begins as a copy of this process, so memory already in use here can show up in its
  // peak.
  const pid_t child = fork();
  if (child == 0) {
    sim::Scenario s = sim::LoadScenarioText(PspHold(10'000'000), "scaling");
    s.keepTrace = false;
    const sim::BootRun run = sim::RunBoot(s);
    // Leaves without exit handlers or flushing stdio, so output the parent had buffered before the
    // fork is not printed twice.
    _exit(run.sim->abort ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  rusage u{};
  // Counts only children already waited for, so it has to follow waitpid. It reports the largest
  // of them, in KiB on Linux, hence the division by 1024.
  getrusage(RUSAGE_CHILDREN, &u);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? u.ru_maxrss / 1024 : -1;
}

std::vector<std::string> ExampleFiles() {
  std::vector<std::string> files;
  for (const auto &e : std::filesystem::directory_iterator(DXE_SOURCE_DIR "/Examples")) {
    if (e.path().extension() == ".toml") files.push_back(e.path().string());
  }
  // Directory order is unspecified; sorting keeps the rows, and the choice between equally large
  // examples, the same from run to run.
  std::sort(files.begin(), files.end());
  return files;
}

std::string Ms(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f ms", s * 1e3);
  return b;
}

}  // namespace

void PrintScalingTable(const std::string &only) {
  struct Row {
    const char *dimension;
    size_t n;
    std::function<double(size_t)> time;
  };
  // Turns a scenario maker into a timer. The text is made as the argument of TimeRun, before its
  // clock starts. TimeImageBoots takes a size itself and needs no wrapper.
  auto run = [](std::string (*make)(size_t)) { return [make](size_t n) { return TimeRun(make(n)); }; };
  const Row rows[] = {
      {"catalogue parts", 1'000, run(Parts)},
      {"PCI controllers (3 queries each)", 1'000, run(Controllers)},
      {"[[variable]]", 10'000, run(Variables)},
      {"[[pcd]]", 10'000, run(Pcds)},
      {"boot events", 10'000, run(BootEvents)},
      {"PSP hold polls, no --trace", 1'000'000, run(PspHold)},
      {"boot script table_pages (lock box JSON)", 6'553, run(TablePages)},
      {"[[heap_hob]]", 1'000, run(HeapHobs)},
      {"flash image file MiB, per boot", 16, TimeImageBoots},
  };
  std::printf("\nScaling: load, boot and JSON report at n and 10n (best of 5); budget: ratio <= 12\n");
  std::printf("  %-42s %10s %12s %12s %7s\n", "dimension", "n", "time n", "time 10n", "ratio");
  for (const Row &r : rows) {
    if (std::string(r.dimension).find(only) == std::string::npos) continue;
    const double a = r.time(r.n), b = r.time(10 * r.n);
    // The floor keeps a time of zero from dividing by zero.
    const double ratio = b / std::max(a, 1e-9);
    std::printf("  %-42s %10zu %12s %12s %7.1f%s\n", r.dimension, r.n, Ms(a).c_str(), Ms(b).c_str(), ratio,
                ratio > 12 ? "  OVER BUDGET" : "");
  }
  if (!only.empty()) return;

  std::printf("\nSweeps: every example's fault sweep, per boot (budget: under 1 ms per boot)\n");
  std::string largest;
  size_t most = 0;
  for (const std::string &file : ExampleFiles()) {
    const sim::Scenario s = sim::LoadScenarioFile(file);
    const auto start = Clock::now();
    const sim::SweepResult r = sim::RunSweep(s);
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    // One more than the case count, so a sweep with no cases still divides by 1; 99 cases in 0.05
    // s come to 0.5 ms per boot.
    const double perBoot = total / static_cast<double>(r.cases.size() + 1);
    std::printf("  %-42s %6zu calls %12s %9.3f ms/boot%s\n", std::filesystem::path(file).filename().c_str(),
                r.cases.size(), Ms(total).c_str(), perBoot * 1e3, perBoot > 1e-3 ? "  OVER BUDGET" : "");
    // Strictly greater, so the first file in sorted order wins a tie. Only the file name is kept,
    // and the directory is put back in front of it for the pair sweep below.
    if (r.cases.size() > most) most = r.cases.size(), largest = std::filesystem::path(file).filename();
  }
  const sim::Scenario s = sim::LoadScenarioFile(DXE_SOURCE_DIR "/Examples/" + largest);
  const auto start = Clock::now();
  const sim::SweepResult pairs = sim::RunSweep(s, true);
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("  largest example: %s (%zu calls); its pair sweep: %zu boots, %zu failed, %s, %.3f ms/boot\n",
              largest.c_str(), most, pairs.cases.size(), pairs.Failed(), Ms(total).c_str(),
              total * 1e3 / static_cast<double>(pairs.cases.size() + 1));
}

void PrintAttackSweeps() {
  // Every example whose driver code reads memory others can change: the SMM ones.
  size_t examples = 0, attacks = 0, failed = 0;
  const auto start = Clock::now();
  for (const std::string &file : ExampleFiles()) {
    const sim::AttackResult r = sim::RunAttacks(sim::LoadScenarioFile(file));
    if (r.fields.empty()) continue;
    ++examples;
    attacks += r.cases.size();
    failed += r.Failed();
  }
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("\nAttacks: every example's attack sweep, %zu examples with fields, %zu attacks (%zu failed): %s "
              "(budget: under 2 s)%s\n",
              examples, attacks, failed, Ms(total).c_str(), total >= 2.0 ? "  OVER BUDGET" : "");
}

// A negative figure means the child aborted or died, and it counts as over budget. The limit is 95
// because the figure is cut to whole MiB: 94 stands for less than 95 MiB, about 99.6 MB, while 95
// could already be more than 100 MB.
void PrintPspHoldMemory() {
  const long mib = PspHoldPeakMiB();
  std::printf("\nMemory: a 10M-poll PSP hold without --trace peaks at %ld MiB (budget: under 100 MB)%s\n", mib,
              mib < 0 || mib >= 95 ? "  OVER BUDGET" : "");
}

}  // namespace bench
