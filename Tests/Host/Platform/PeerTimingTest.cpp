// Protocols that come before start-up, late through a boot event, or never; and the TPL
// of the image entry, which is not the TPL of what follows it.
#include "Host/Report/Report.h"

#include <nlohmann/json.hpp>

#include "SimTest.h"

using namespace simtest;

namespace {

// A flash whose map has a volume: the flash region service gets past its lookups.
const std::string kFlash = R"(
[flash]
size = 0x100000
[[flash.region]]
type = "volume"
offset = 0x10000
size = 0x10000
volume_header_length = 0x48
)";

struct PeerCase {
  const char *name;
  std::string scenario;
  bool found;         // the driver holds the protocol
  bool notification;  // it still awaits it
};

nlohmann::json Json(const std::string &text) { return sim::ReportJson(sim::RunBoot(Toml(text)), false); }

TEST(PeerTiming, TheSmmVariableProtocolIsFoundBeforeStartUpLateOrNever) {
  const std::string smm = kFlash + "[smm]\nin_smm = true\n";
  const PeerCase cases[] = {
      {"present", smm + "variable_protocol = \"present\"\n", true, false},
      {"late", smm + "variable_protocol = \"late\"\n[boot]\nevents = [\"SmmVariableInstalled\"]\n", true, true},
      {"late, not yet", smm + "variable_protocol = \"late\"\n", false, true},
      {"absent", smm + "[boot]\nevents = [\"SmmVariableInstalled\"]\n", false, true},
  };
  for (const PeerCase &c : cases) {
    const nlohmann::json j = Json(c.scenario)["flash_map"]["region_service"];
    EXPECT_FALSE(j["smst"].is_null()) << c.name;
    EXPECT_EQ(!j["smm_variable"].is_null(), c.found) << c.name << " " << j.dump();
    EXPECT_EQ(j["smm_variable_notification"], c.notification) << c.name;
    EXPECT_EQ(j["exit_boot_services_event"], false) << c.name << ": the SMM path has no such event";
  }
  const sim::BootRun run = sim::RunBoot(Toml(cases[1].scenario));
  std::ostringstream text;
  sim::ReportText(run, false, text);
  EXPECT_NE(text.str().find("flash region service: SMM path, SMST 0x"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find(", its notification registered; ExitBootServices event none"), std::string::npos);
}

TEST(PeerTiming, TheProtocolTheBootManagerStringsAwaitIsFoundBeforeStartUpLateOrNever) {
  const PeerCase cases[] = {
      {"present", "[bds]\nawaited_protocol = \"present\"\n", true, false},
      {"late", "[bds]\nawaited_protocol = \"late\"\n[boot]\nevents = [\"BdsAwaitedProtocolInstalled\"]\n", true, false},
      {"late, not yet", "[bds]\nawaited_protocol = \"late\"\n", false, true},
      {"absent", "[boot]\nevents = [\"BdsAwaitedProtocolInstalled\"]\n", false, true},
  };
  for (const PeerCase &c : cases) {
    const nlohmann::json j = Json(c.scenario)["bds_awaited_protocol"];
    EXPECT_EQ(!j["found"].is_null(), c.found) << c.name << " " << j.dump();
    EXPECT_EQ(j["notification_open"], c.notification) << c.name;
  }
}

// Entered at TPL_CALLBACK, the driver's TPL_CALLBACK ExitBootServices notification
// still runs when the OS loader exits boot services at TPL_APPLICATION.
TEST(PeerTiming, TheEntryTplHoldsForTheEntryOnly) {
  for (const char *tpl : {"4", "8"}) {
    const nlohmann::json j =
        Json(kFlash + "[firmware]\ntpl = " + tpl + "\n[boot]\nevents = [\"ExitBootServices\"]\n")["flash_map"];
    EXPECT_EQ(j["boot_services_exited"], true) << tpl;
    EXPECT_EQ(j["region_service"]["exit_boot_services_event"], false) << "tpl " << tpl << ": " << j.dump();
  }
  // Before the event the notification is there to run.
  EXPECT_EQ(Json(kFlash + "[firmware]\ntpl = 8\n")["flash_map"]["region_service"]["exit_boot_services_event"], true);
}

}  // namespace
