// Memory that others change: a scenario's [[tamper]] entries write bytes into memory the
// driver shares with the OS, a device or another processor, after a boot event or while
// a service call is under way, and the boot keeps what each found there and wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Uefi/Tables.h"

namespace sim {

class Platform;
class ScenarioReader;
struct Scenario;

// What one [[tamper]] changes, and when.
struct TamperSpec {
  // A name of TamperTargets(): "boot_script.record", "pcd", "variable", ...
  std::string target;
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
  // target "pcd": the token; target "variable": the variable.
  EFI_GUID space{};
  uint64_t token = 0;
  std::u16string name;
  EFI_GUID guid{};
  // Either after the first time a boot event is driven, or as the call-th call of a
  // service (counted as [[fault]] counts, with caller too) returns: after the service
  // has done its work, before the caller sees the result.
  std::string afterEvent;
  std::string service;
  uint32_t call = 1;
  std::string caller;
  // Written by the attack sweep, which, like a call failed on purpose, may leave a peer
  // without what the driver refused to make from it.
  bool attack = false;
};

// Whether a tamper of the attack sweep applied in this boot.
bool AttackApplied(const Platform &p);

// What a boot did with one tamper.
struct TamperRecord {
  bool attempted = false;  // its moment came
  bool applied = false;
  std::string phase;  // the boot's phase at that moment
  uint64_t address = 0;
  std::vector<uint8_t> before, after;
  std::string missed;  // when not applied at its moment: why
};

// A region table entry another agent can write a message into: at least this many
// bytes, in a descriptor long enough to hold NumberOfPages.
inline constexpr uint64_t kSmallestCommBuffer = 80;
inline constexpr uint64_t kDescriptorPagesEnd = 32;

struct TamperTarget {
  const char *name;
  const char *what;
};
const std::vector<TamperTarget> &TamperTargets();

// The largest the scenario lets the target be, for the loader's check of offset and
// bytes; nullopt when only the boot knows (a PCD an area defines), or when the scenario
// has no such target (then problem says why). An area sizes its own targets (its row's
// tamperBound).
std::optional<uint64_t> TamperBound(const Scenario &s, const TamperSpec &t, std::string &problem);

// Reads the [[tamper]] tables, after every other section.
void LoadTampers(ScenarioReader &r, Scenario &s);

// Where a target in memory (not "pcd" or "variable") lies now, as a tamper would find
// it: (address, size), or nullopt.
std::optional<std::pair<uint64_t, uint64_t>> TamperTargetPlace(Platform &p, const std::string &target);

// Writes tamper i now, unless its moment already came, or records why it could not.
void ApplyTamper(Platform &p, size_t i);
// The tampers of a boot that never applied, with their index.
std::vector<size_t> UnappliedTampers(const Platform &p);
// Whether an applied tamper of target wrote any byte of [from, to) of it.
bool Tampered(const Platform &p, const std::string &target, uint64_t from, uint64_t to);
// "boot_script.record bytes 8..11 during call 1 of LocateProtocol"
std::string TamperText(const TamperSpec &t);

}  // namespace sim
