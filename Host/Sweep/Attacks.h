// The attack sweep: one boot learns every read driver code makes of memory others can
// change (in SMM, after ExitBootServices, from SMM ready-to-lock on), exactly, through
// the walls' read watch; then one boot per field and hostile value, the value written
// as the service call before the read returns (a [[tamper]]), each judged as the fault
// sweep judges a boot.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "Host/Platform/Tamper.h"
#include "Host/Scenario/Scenario.h"

namespace sim {

// A field the driver read: the object and offset, the read's width, the reading driver
// function, and where in the boot.
struct AttackField {
  std::string object;  // a [[tamper]] target: "boot_script.record", ...
  uint64_t offset = 0;
  unsigned width = 0;
  std::string caller;
  std::string phase;
  uint64_t value = 0;  // what the first read saw, little-endian in width
  size_t reads = 0;    // how many times it was read
  std::string moment;  // empty when no service call came before the read: it cannot be attacked
};

struct AttackCase {
  AttackField field;
  std::string kind;  // "SMRAM base", "0", "changed between two reads", ...
  uint64_t value = 0;
  TamperSpec tamper;
  bool applied = false;
  std::string outcome;
  std::vector<std::string> problems;
  bool Passed() const { return problems.empty(); }
};

struct AttackResult {
  std::string scenario;
  std::string listingOutcome;
  std::vector<std::string> listingProblems;
  std::vector<AttackField> fields;
  std::vector<AttackCase> cases;
  size_t Passed() const;
  size_t Failed() const;  // attacks with problems, the boot without attacks included
};

AttackResult RunAttacks(const Scenario &scenario);
// tamper = [{ target = "...", offset = N, bytes = "..", service = "...", call = N }]
std::string AttackReplayLine(const AttackCase &c);
nlohmann::json AttackJson(const AttackResult &result);
void AttackText(const AttackResult &result, std::ostream &out);

}  // namespace sim
