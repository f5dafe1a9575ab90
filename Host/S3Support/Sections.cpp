// The scenario sections of S3 resume support: [boot_script] and [smm_communication],
// and the sizes they give the [[tamper]] targets of S3 resume.
#include <algorithm>

#include "Guid/BootScript.h"
#include "Host/Platform/Areas.h"
#include "Host/Platform/Tamper.h"
#include "Host/S3Support/Scenario.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Scenario/ScenarioReader.h"
#include "Protocol/SmmCommunication.h"

namespace sim {
namespace {

bool ByEarlierModule(ScenarioSection &sec, const std::string &key, bool current) {
  auto v = sec.String(key);
  if (!v) return current;
  if (*v != "none" && *v != "earlier-module") sec.Fail(key, "expected \"none\" or \"earlier-module\"");
  return *v == "earlier-module";
}

// The earlier module's record: TableBase an address, or "smram" for SMM data in SMRAM.
void LoadRecord(ScenarioReader &r, S3Spec &spec) {
  ScenarioSection sec = r.Section("boot_script.record");
  if (!sec) return;
  RecordSpec &rec = spec.record;
  rec.any = true;
  if (!spec.stateByEarlierModule) sec.Fail("the record's fields need boot_script.state = \"earlier-module\"");
  if (sec.HasString("table_base")) {
    if (sec.String("table_base") != "smram") sec.Fail("table_base", "expected an address or \"smram\"");
    rec.tableInSmram = true;
  } else {
    sec.Int("table_base", rec.tableBase, 0, INT64_MAX);
  }
  sec.Int("table_length", rec.tableLength, 0, 0xFFFFFFFF);
  sec.Int("table_pages", rec.tablePages, 0, 0xFFFF);
  sec.Int("locked", rec.locked, 0, 0xFF);
  sec.Int("runtime_phase", rec.runtimePhase, 0, 0xFF);
  if (rec.tableInSmram && rec.tablePages.value_or(1) == 0) {
    sec.Fail("table_pages", "a table in SMRAM takes at least one page");
  }
}

void LoadBootScript(ScenarioReader &r, S3Spec &spec) {
  ScenarioSection sec = r.Section("boot_script");
  if (!sec) return;
  sec.Bool("pcds", spec.pcds);
  spec.stateByEarlierModule = ByEarlierModule(sec, "state", spec.stateByEarlierModule);
  if (auto v = sec.String("smm_state")) {
    if (*v != "none" && *v != "earlier-module" && *v != "earlier-module-filled") {
      sec.Fail("smm_state", "expected \"none\", \"earlier-module\" or \"earlier-module-filled\"");
    }
    spec.smmStateByEarlierModule = *v != "none";
    spec.smmStateFilled = *v == "earlier-module-filled";
  }
  sec.Bool("dxe_ready_to_lock_installed", spec.dxeReadyToLockInstalled);
  sec.Bytes("table", spec.table);
  sec.Int("table_length", spec.tableLength, 0, 0xFFFFFFFF);
  sec.Int("table_pages", spec.tablePages, 1, 0xFFFF);
  if ((spec.stateByEarlierModule || spec.smmStateByEarlierModule) && !spec.pcds) {
    sec.Fail("state", "a record made by an earlier module needs boot_script.pcds = true");
  }
  LoadRecord(r, spec);
}

void LoadSmmCommunication(ScenarioReader &r, S3Spec &spec) {
  ScenarioSection sec = r.Section("smm_communication");
  if (!sec) return;
  sec.Bool("protocol", spec.communicationProtocol);
  sec.Bool("region_table", spec.regionTable);
  sec.Int("descriptor_size", spec.descriptorSize, 0, 0x1000);
  if (auto v = sec.String("lock_box_service")) {
    if (*v != "strict" && *v != "accept-all") sec.Fail("lock_box_service", "expected \"strict\" or \"accept-all\"");
    spec.lockBoxPolicy = *v == "strict" ? LockBoxPolicy::Strict : LockBoxPolicy::AcceptAll;
  }
  const ScenarioTables regions = r.Sections("smm_communication.region");
  if (regions.empty()) return;
  spec.regions.clear();
  for (ScenarioSection region : regions) {
    CommRegionSpec c;
    region.Int("type", c.type, 0, 0xFFFFFFFF);
    region.Int("pages", c.pages, 0, 0x10000);
    region.Bool("smram", c.smram);
    spec.regions.push_back(c);
  }
}

}  // namespace

void LoadS3Sections(ScenarioReader &r, Scenario &s) {
  S3Spec &spec = s.Part<S3Spec>();
  LoadBootScript(r, spec);
  LoadSmmCommunication(r, spec);
}

std::optional<uint64_t> S3TamperBound(const Scenario &s, const TamperSpec &t, std::string &problem) {
  const S3Spec &s3 = s.Part<S3Spec>();
  if (t.target == "boot_script.record") return sizeof(BOOT_SCRIPT_TABLE_STATE);
  if (t.target == "boot_script.table") {
    const uint64_t written = s3.table.size() + BOOT_SCRIPT_TERMINATE_LENGTH;
    const uint64_t pages = std::max<uint64_t>(
        {s3.tablePages.value_or((written + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE), s3.record.tablePages.value_or(0)});
    return pages * EFI_PAGE_SIZE;
  }
  if (t.target == "smm_communication.region_table") {
    if (s3.regionTable) {
      return sizeof(SMM_COMMUNICATION_REGION_TABLE_HEADER) + uint64_t{s3.descriptorSize} * s3.regions.size();
    }
    problem = "the scenario has no region table (smm_communication.region_table = false)";
  }
  if (t.target == "smm_communication.buffer") {
    for (const CommRegionSpec &r : s3.regions) {
      if (s3.regionTable && s3.descriptorSize >= kDescriptorPagesEnd && r.type == EfiConventionalMemory &&
          r.pages * EFI_PAGE_SIZE >= kSmallestCommBuffer) {
        return r.pages * EFI_PAGE_SIZE;
      }
    }
    problem = "the scenario's region table offers no communication buffer";
  }
  return std::nullopt;
}

}  // namespace sim
