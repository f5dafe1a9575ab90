// What dxe-sim prints about a boot: a readable report, or one JSON object whose keys
// scripts rely on. Each platform area contributes its own section.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>

#include "Host/Platform/Simulation.h"

namespace sim {

nlohmann::json ReportJson(const BootRun &run, bool withTrace);
void ReportText(const BootRun &run, bool withTrace, std::ostream &out);
// 0 completed, 3 crashed or hung, 4 halted by the driver, 5 completed with a
// scenario fault that never fired or a tamper that never applied (the boot did not
// try what the scenario meant), 6 the image entry returned an error (the finalisers ran),
// 7 completed otherwise but a judge flagged misuse or a peer complained (what the
// by-design table allows does not count). The first that holds, in the order 3 or 4,
// 6, 5, 7: how the boot ended comes before what it left behind.
inline constexpr int kExitUnfiredFault = 5;
inline constexpr int kExitEntryFailed = 6;
inline constexpr int kExitMisuse = 7;
int ExitCode(const BootRun &run);
// Why a fault or a tamper naming a caller cannot happen: an image without names has no caller by
// that name (its callers are image offsets); empty otherwise.
std::string UnnamedCaller(const Simulation &sim, const std::string &caller);

// A pointer as hex text, NULL as null.
nlohmann::json PointerJson(const void *p);
// An address as the report shows it: one inside the driver image as the image base the
// report gives it (kReportedImageBase) plus the offset, so that runs compare byte for
// byte wherever the host loaded the image; any other address as it is.
inline constexpr uint64_t kReportedImageBase = 0x180000000;
std::string AddressText(const Simulation &sim, uint64_t address);
std::string AddressText(const Platform &p, uint64_t address);

// The core's closing section: what went wrong.
void ProblemsText(const BootRun &run, std::ostream &out);

}  // namespace sim
