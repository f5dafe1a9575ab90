// The simulator's areas as the core sees them: one row each, saying how the area reads
// its scenario keys, builds its part of the platform, reports, and which boot events
// it drives. Adding an area is a folder plus one row in Areas.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Host/Platform/BootEvents.h"

namespace sim {

class Platform;
class ScenarioReader;
class Simulation;
struct BootRun;
struct Scenario;
struct TamperSpec;

struct PlatformArea {
  const char *name;
  void (*load)(ScenarioReader &, Scenario &) = nullptr;  // null: no scenario keys of its own
  void (*build)(Platform &, const Scenario &) = nullptr;  // null: nothing to build
  void (*json)(const BootRun &, nlohmann::json &) = nullptr;  // null: no report section
  void (*text)(const BootRun &, std::ostream &) = nullptr;
  // Where the report section stands; the sections read in start-up order.
  unsigned reportPlace = 0;
  // The boot events it drives; null: none.
  const std::vector<BootEvent> &(*events)() = nullptr;
  // The area's peers reading back what the driver left them once the boot is over;
  // null: none.
  void (*endOfBoot)(Simulation &) = nullptr;
  // The size the area's keys give a [[tamper]] target of its own, or the problem why it
  // has none; for another area's target nothing, and problem stays empty. Null: no
  // targets of its own.
  std::optional<uint64_t> (*tamperBound)(const Scenario &, const TamperSpec &, std::string &problem) = nullptr;
  // The area's peers calling the driver once its entry has returned, before the boot
  // events (the graphics driver's queries), and what they saw, in the core's report
  // section after the entry's steps; null: none.
  void (*afterEntry)(Simulation &) = nullptr;
  void (*afterEntryText)(const BootRun &, std::ostream &) = nullptr;
  // What the area saw that judges outside it weigh (the sweep, the entry report); null:
  // nothing. The assertion halts by code, in order; and each address a producer holds
  // registered for the driver, with its registrations less its withdrawals.
  std::vector<uint32_t> (*haltCodes)(const Platform &) = nullptr;
  std::map<uint64_t, int> (*registeredAddresses)(const Platform &) = nullptr;
  // The image's PcdDisplayPolicyOverride as its behaviour showed it to the area's
  // devices and peers; nothing when nothing showed it. Null: the area sees none of it.
  std::optional<bool> (*policySeen)(const Platform &) = nullptr;
};

// In the order the scenario is read and the platform is built.
const PlatformArea *Areas();
size_t AreaCount();

void BuildPlatform(Platform &p, const Scenario &s);
// Every area's halts, and its registered addresses, as the rows give them.
std::vector<uint32_t> HaltCodes(const Platform &p);
std::map<uint64_t, int> RegisteredAddresses(const Platform &p);
// The image's PcdDisplayPolicyOverride as the first area that saw it says.
std::optional<bool> PolicySeen(const Platform &p);

// Each area's entry points, named in its row.
void LoadCoreSections(ScenarioReader &r, Scenario &s);
// [[variable]], [[hob]], [[pcd]], [[fault]] and [boot], read after every area's sections.
void LoadCoreLists(ScenarioReader &r, Scenario &s);
void BuildFirmwareCore(Platform &p, const Scenario &s);
// The SMM variable protocol, as the SMM core installs it (before start-up, or late).
void InstallSmmVariable(Platform &p);
void CoreJson(const BootRun &run, nlohmann::json &j);
void CoreText(const BootRun &run, std::ostream &out);
const std::vector<BootEvent> &CoreEvents();
// The image entry's steps, and the finalisers after a failed module entry.
void EntryJson(const BootRun &run, nlohmann::json &j);
void EntryText(const BootRun &run, std::ostream &out);

void LoadDisplaySections(ScenarioReader &r, Scenario &s);
void BuildDisplayPlatform(Platform &p, const Scenario &s);
std::optional<bool> DisplayPolicySeen(const Platform &p);
void DisplayJson(const BootRun &run, nlohmann::json &j);
void DisplayText(const BootRun &run, std::ostream &out);
void QueryEveryController(Simulation &sim);
void QueriesText(const BootRun &run, std::ostream &out);

void LoadSpiFlashSections(ScenarioReader &r, Scenario &s);
void BuildSpiFlash(Platform &p, const Scenario &s);
void SpiFlashJson(const BootRun &run, nlohmann::json &j);
void SpiFlashText(const BootRun &run, std::ostream &out);

// The post-code ports and the halt continue query.
void BuildPostCodes(Platform &p, const Scenario &s);
void LoadDiagnosticsSections(ScenarioReader &r, Scenario &s);
void BuildDiagnostics(Platform &p, const Scenario &s);
void DiagnosticsJson(const BootRun &run, nlohmann::json &j);
void DiagnosticsText(const BootRun &run, std::ostream &out);
void DiagnosticsEndOfBoot(Simulation &sim);
std::vector<uint32_t> DiagnosticsHaltCodes(const Platform &p);

void LoadEnvironmentSections(ScenarioReader &r, Scenario &s);
void BuildSharedServices(Platform &p, const Scenario &s);
void EnvironmentJson(const BootRun &run, nlohmann::json &j);
void EnvironmentText(const BootRun &run, std::ostream &out);
const std::vector<BootEvent> &EnvironmentEvents();
void EnvironmentEndOfBoot(Simulation &sim);
std::map<uint64_t, int> EnvironmentRegisteredAddresses(const Platform &p);

void LoadS3Sections(ScenarioReader &r, Scenario &s);
std::optional<uint64_t> S3TamperBound(const Scenario &s, const TamperSpec &t, std::string &problem);
void BuildS3Resume(Platform &p, const Scenario &s);
void S3Json(const BootRun &run, nlohmann::json &j);
void S3Text(const BootRun &run, std::ostream &out);
const std::vector<BootEvent> &S3Events();
void S3EndOfBoot(Simulation &sim);

void LoadFlashSections(ScenarioReader &r, Scenario &s);
void BuildFlash(Platform &p, const Scenario &s);
void FlashJson(const BootRun &run, nlohmann::json &j);
void FlashText(const BootRun &run, std::ostream &out);

void LoadBdsStringsSections(ScenarioReader &r, Scenario &s);
void BuildBdsStrings(Platform &p, const Scenario &s);
void BdsStringsJson(const BootRun &run, nlohmann::json &j);
void BdsStringsText(const BootRun &run, std::ostream &out);
void BdsStringsEndOfBoot(Simulation &sim);
const std::vector<BootEvent> &BdsStringsEvents();

}  // namespace sim
