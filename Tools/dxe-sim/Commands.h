// The subcommands of dxe-sim; each lives in a file of its own.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Host/Scenario/Scenario.h"

namespace dxesim {

struct Command {
  std::function<void(CLI::App &)> setup;
  std::function<bool()> chosen;
  std::function<int()> run;
};

// The scenario at path, or the built-in platform for an empty path; a scenario that
// cannot be read is reported on stderr and gives nothing (exit status 2). With an
// image, the boots run that shipped .efi under the emulator; an image that cannot be
// loaded is reported the same way.
// A map names the image's functions (else the .map beside the image, if there is one).
std::optional<sim::Scenario> LoadScenarioOrReport(const std::string &path, const std::string &image = {},
                                                  const std::string &map = {});
inline constexpr const char *kImageHelp = "run this shipped .efi under the CPU emulator instead of the host build";
inline constexpr const char *kMapHelp =
    "with --image: the linker's map naming the image's functions (default: the .map beside it, if any; "
    "without one, code is named by the image offset, FILE.efi+0x17C7)";

// Runs body, reporting what it throws as dxe-sim's own failure (exit status 2).
int RunReportingErrors(const std::function<int()> &body);

// A file dxe-sim writes, created before the work so that a path it cannot create
// fails first. Each failure is reported on stderr naming the option and the file.
class OutputFile {
 public:
  OutputFile(std::string option, std::string path) : option_(std::move(option)), path_(std::move(path)) {}
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  bool Open();
  // Every byte written and the file closed cleanly (ENOSPC may show only at close).
  bool Finish(const std::string &bytes);

 private:
  bool Failed(const char *doing);
  std::string option_, path_;
  int fd_ = -1;
};

// The exit status once standard output is flushed and closed: 2 when the report did
// not reach it whole.
int FinishStdout(int status);

// The exit statuses, as --help lists them.
inline constexpr const char *kExitCodes =
    "Exit status:\n"
    "  0  the boot completed (sweep: every boot passed; sfdp, flashmap: the driver can use the part or map)\n"
    "  1  sweep: a boot failed its judges; sfdp, flashmap: the driver will treat the input as unusable\n"
    "  2  dxe-sim could not run: a bad option, a scenario or file it cannot read, or an output it cannot write\n"
    "  3  the boot crashed or hung\n"
    "  4  the driver halted the boot (AssertHalt)\n"
    "  5  the boot completed but a [[fault]] never fired or a [[tamper]] never applied\n"
    "  6  the image entry returned an error: the module entry failed and the finalisers ran\n"
    "  7  the boot completed, but a judge flagged misuse or a peer complained (allowed by design does not count)\n"
    "  Of 3 to 7 the first that holds: 3 or 4, then 6, then 5, then 7.\n";

// "run" comes first: it is what dxe-sim does without a subcommand.
std::vector<Command> AllCommands();
Command RunCommand();
Command FlashMapCommand();
Command SfdpCommand();
Command SweepCommand();

}  // namespace dxesim
