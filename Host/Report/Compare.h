// Two reports of one board, the host build's and the shipped image's, held side by side.
// What differs by design is set aside: the image record (each build its own file), where
// each build's linker put the driver's own globals, and the names of driver code, which
// the host build takes from its symbols and the image gives as image offsets
// (DisplayConfigDxe.efi+0x17C7); the steps, and the finalisers' calls by step, come from
// those names. An address in the flash window compares as its offset there, as the
// window is mapped where the host lets it. The both-builds tests and the board fuzz
// target compare through here.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sim {

struct BootRun;
struct Scenario;

// The report's addresses as both builds can agree on them.
nlohmann::json MaskAddresses(const BootRun &run, nlohmann::json j);

// The JSON report of one boot of `scenario`, every lock box byte shown, its addresses
// masked, and the image record's file fields moved to `file_file`, `file_build`,
// `file_size` and `file_sha256` beside it, for the caller to check.
nlohmann::json MaskedReport(const Scenario &scenario);
// The same of a boot already run (the caller sets `fullBytes`).
nlohmann::json MaskedReport(const BootRun &run);

// Keys whose values are names of driver code, or grouped by them.
bool NamesDriverCode(const std::string &key);

// A text of the image's equals the host's where each image offset stands for a function
// name (and the offset into it) of the host build's.
bool SameApartFromCodeNames(const std::string &host, const std::string &image);

// Every difference, with its place and both values.
void Differences(const nlohmann::json &host, const nlohmann::json &image, const std::string &path,
                 std::vector<std::string> &out);

// The differences as an indented block, one a line.
std::string JoinedDifferences(const std::vector<std::string> &lines);

}  // namespace sim
