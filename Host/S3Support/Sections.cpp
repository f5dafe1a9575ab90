// The scenario sections of S3 resume support: [boot_script] and [smm_communication].
#include "Host/Platform/Areas.h"
#include "Host/Scenario/ScenarioReader.h"

namespace sim {
namespace {

bool ByEarlierModule(ScenarioReader &r, const toml::table &t, const std::string &key, bool current) {
  auto v = r.String(t, "boot_script", key);
  if (!v) return current;
  if (*v != "none" && *v != "earlier-module") r.Fail(KeyPath("boot_script", key), "expected \"none\" or \"earlier-module\"");
  return *v == "earlier-module";
}

// The earlier module's record: TableBase an address, or "smram" for SMM data in SMRAM.
void LoadRecord(ScenarioReader &r, S3Spec &spec) {
  const std::string path = "boot_script.record";
  const toml::table *t = r.Table(path);
  if (t == nullptr) return;
  RecordSpec &rec = spec.record;
  rec.any = true;
  if (!spec.stateByEarlierModule) r.Fail(path, "the record's fields need boot_script.state = \"earlier-module\"");
  if (const toml::node *n = t->get("table_base"); n != nullptr && n->is_string()) {
    if (r.String(*t, path, "table_base") != "smram") r.Fail(KeyPath(path, "table_base"), "expected an address or \"smram\"");
    rec.tableInSmram = true;
  } else if (auto v = r.Int(*t, path, "table_base", 0, INT64_MAX)) {
    rec.tableBase = static_cast<uint64_t>(*v);
  }
  if (auto v = r.Int(*t, path, "table_length", 0, 0xFFFFFFFF)) rec.tableLength = static_cast<uint32_t>(*v);
  if (auto v = r.Int(*t, path, "table_pages", 0, 0xFFFF)) rec.tablePages = static_cast<uint16_t>(*v);
  if (auto v = r.Int(*t, path, "locked", 0, 0xFF)) rec.locked = static_cast<uint8_t>(*v);
  if (auto v = r.Int(*t, path, "runtime_phase", 0, 0xFF)) rec.runtimePhase = static_cast<uint8_t>(*v);
  if (rec.tableInSmram && rec.tablePages.value_or(1) == 0) {
    r.Fail(KeyPath(path, "table_pages"), "a table in SMRAM takes at least one page");
  }
}

void LoadBootScript(ScenarioReader &r, Scenario &s) {
  const toml::table *t = r.Table("boot_script");
  if (t == nullptr) return;
  S3Spec &spec = s.s3;
  if (auto v = r.Bool(*t, "boot_script", "pcds")) spec.pcds = *v;
  spec.stateByEarlierModule = ByEarlierModule(r, *t, "state", spec.stateByEarlierModule);
  if (auto v = r.String(*t, "boot_script", "smm_state")) {
    if (*v != "none" && *v != "earlier-module" && *v != "earlier-module-filled") {
      r.Fail("boot_script.smm_state", "expected \"none\", \"earlier-module\" or \"earlier-module-filled\"");
    }
    spec.smmStateByEarlierModule = *v != "none";
    spec.smmStateFilled = *v == "earlier-module-filled";
  }
  if (auto v = r.Bool(*t, "boot_script", "dxe_ready_to_lock_installed")) spec.dxeReadyToLockInstalled = *v;
  if (auto v = r.Bytes(*t, "boot_script", "table")) spec.table = *v;
  if (auto v = r.Int(*t, "boot_script", "table_length", 0, 0xFFFFFFFF)) spec.tableLength = static_cast<uint32_t>(*v);
  if (auto v = r.Int(*t, "boot_script", "table_pages", 1, 0xFFFF)) spec.tablePages = static_cast<uint16_t>(*v);
  if ((spec.stateByEarlierModule || spec.smmStateByEarlierModule) && !spec.pcds) {
    r.Fail("boot_script.state", "a record made by an earlier module needs boot_script.pcds = true");
  }
  LoadRecord(r, spec);
}

void LoadSmmCommunication(ScenarioReader &r, Scenario &s) {
  const toml::table *t = r.Table("smm_communication");
  if (t == nullptr) return;
  S3Spec &spec = s.s3;
  const std::string path = "smm_communication";
  if (auto v = r.Bool(*t, path, "protocol")) spec.communicationProtocol = *v;
  if (auto v = r.Bool(*t, path, "region_table")) spec.regionTable = *v;
  if (auto v = r.Int(*t, path, "descriptor_size", 0, 0x1000)) spec.descriptorSize = static_cast<uint32_t>(*v);
  if (auto v = r.String(*t, path, "lock_box_service")) {
    if (*v != "strict" && *v != "accept-all") r.Fail(KeyPath(path, "lock_box_service"), "expected \"strict\" or \"accept-all\"");
    spec.lockBoxPolicy = *v == "strict" ? LockBoxPolicy::Strict : LockBoxPolicy::AcceptAll;
  }
  const auto regions = r.TableArray(path + ".region");
  if (regions.empty()) return;
  spec.regions.clear();
  for (size_t i = 0; i < regions.size(); ++i) {
    const std::string rp = path + ".region[" + std::to_string(i) + "]";
    CommRegionSpec c;
    if (auto v = r.Int(*regions[i], rp, "type", 0, 0xFFFFFFFF)) c.type = static_cast<uint32_t>(*v);
    if (auto v = r.Int(*regions[i], rp, "pages", 0, 0x10000)) c.pages = static_cast<uint64_t>(*v);
    if (auto v = r.Bool(*regions[i], rp, "smram")) c.smram = *v;
    spec.regions.push_back(c);
  }
}

}  // namespace

void LoadS3Sections(ScenarioReader &r, Scenario &s) {
  LoadBootScript(r, s);
  LoadSmmCommunication(r, s);
}

}  // namespace sim
