// The report's S3 section: the boot script state record (live and SMM copy) with its
// PCDs, the lock boxes the service holds, and every lock box message sent.
#include <cstring>

#include <nlohmann/json.hpp>

#include "Guid/BootScript.h"
#include "Guid/LockBox.h"
#include "Host/Platform/Areas.h"
#include "Host/Record/Digest.h"
#include "Host/Report/Report.h"
#include "Host/Report/Status.h"
#include "Host/S3Support/S3Platform.h"

namespace sim {
namespace {

// Turns the S3 state left by a boot run into two views: S3Json fills keys of a JSON object and
// S3Text prints lines to a stream. Both fetch the two state record addresses with PcdValue and
// pass them to Record, whose JSON the text view queries as well. Lock boxes and messages come from
// p.s3, which may be null, so both functions test it before walking them.
std::optional<uint64_t> PcdValue(const Platform &p, uint64_t token) {
  const PcdEntry *e = p.pcd.Find(gBootScriptPcdTokenSpaceGuid, token);
  if (e == nullptr) return std::nullopt;
  return e->value;
}

// The record at the PCD's address, when that address is memory the platform knows.
nlohmann::json Record(const Platform &p, std::optional<uint64_t> address) {
  if (!address || *address == 0) return nullptr;
  if (p.Find<S3Platform>() == nullptr || !p.Find<S3Platform>()->Accessible(*address, sizeof(BOOT_SCRIPT_TABLE_STATE))) {
    return {{"address", Hex(*address)}, {"readable", false}};
  }
  BOOT_SCRIPT_TABLE_STATE r;
  std::memcpy(&r, reinterpret_cast<const void *>(*address), sizeof r);
  return {{"address", Hex(*address)},          {"table_base", Hex(r.TableBase)},
          {"table_length", r.TableLength},     {"table_pages", r.TablePages},
          {"is_smm_copy", r.IsSmmCopy},        {"runtime_phase", r.RuntimePhase},
          {"boot_time_length", r.BootTimeLength}, {"locked", r.Locked},
          {"restored_copy", r.RestoredCopy},   {"reserved", HexBytes(r.Reserved, sizeof r.Reserved)}};
}

nlohmann::json Message(const LockBoxMessage &m) {
  nlohmann::json e = {{"location", m.location},
                      {"comm_size", m.commSize},
                      {"header_guid", GuidText(m.headerGuid)},
                      {"message_length", m.messageLength},
                      {"command", m.command},
                      {"command_name", LockBoxCommandName(m.command)},
                      {"data_length", m.dataLength},
                      {"communicate_status", StatusName(m.communicateStatus)}};
  // A message whose request fields could not be read gets no such keys, rather than zeros that
  // look like data.
  if (m.decoded) {
    e["guid"] = GuidText(m.guid);
    e["name"] = LockBoxName(m.guid);
    // One field carries both meanings, so the command decides the key; any command but
    // set-attributes is shown with a buffer and a length.
    if (m.command == LOCK_BOX_CMD_SET_ATTRIBUTES) {
      e["attributes"] = Hex(m.field56);
    } else {
      e["buffer"] = Hex(m.field56);
      e["length"] = m.length;
    }
  }
  // The service's own status counts only if Communicate succeeded, otherwise it is null. Both arms
  // are wrapped in json to give the conditional one type.
  e["return_status"] = m.communicateStatus == EFI_SUCCESS ? nlohmann::json(StatusName(m.returnStatus))
                                                         : nlohmann::json(nullptr);
  if (m.strictStatus) e["strict_service_answers"] = {{"status", StatusName(*m.strictStatus)}, {"because", m.strictReason}};
  return e;
}

}  // namespace

void S3Json(const BootRun &run, nlohmann::json &j) {
  const Platform &p = run.sim->platform();
  const auto live = PcdValue(p, PCD_BOOT_SCRIPT_STATE_ADDRESS);
  const auto smm = PcdValue(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
  auto pcd = [](std::optional<uint64_t> v) { return v ? nlohmann::json(Hex(*v)) : nlohmann::json(nullptr); };
  j["boot_script_state"] = {{"pcd", {{"0x30000", pcd(live)}, {"0x30001", pcd(smm)}}},
                            {"record", Record(p, live)},
                            {"smm_copy", Record(p, smm)}};
  nlohmann::json boxes = nlohmann::json::array();
  nlohmann::json messages = nlohmann::json::array();
  if (p.Find<S3Platform>() != nullptr) {
    for (const LockBox &b : p.Find<S3Platform>()->lockBoxes) {
      nlohmann::json box = {{"guid", GuidText(b.guid)},
                            {"name", LockBoxName(b.guid)},
                            {"address", Hex(b.address)},
                            {"length", b.bytes.size()},
                            {"attributes", Hex(b.attributes)}};
      DumpBytes(box, b.bytes.data(), b.bytes.size(), run.fullBytes);
      boxes.push_back(std::move(box));
    }
    for (const LockBoxMessage &m : p.Find<S3Platform>()->messages) messages.push_back(Message(m));
  }
  j["lockboxes"] = boxes;
  j["lockbox_messages"] = messages;
  j["lock_box_service"] = p.Find<S3Platform>() != nullptr && p.Find<S3Platform>()->acceptAll ? "accept-all" : "strict";
}

void S3Text(const BootRun &run, std::ostream &out) {
  const Platform &p = run.sim->platform();
  const auto live = PcdValue(p, PCD_BOOT_SCRIPT_STATE_ADDRESS);
  out << "S3 boot script state: PcdBootScriptStateAddress " << (live ? Hex(*live) : "undefined");
  const auto smm = PcdValue(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
  out << ", PcdBootScriptSmmStateAddress " << (smm ? Hex(*smm) : "undefined") << "\n";
  for (const auto &[what, address] : {std::pair{"record", live}, std::pair{"SMM copy", smm}}) {
    const nlohmann::json r = Record(p, address);
    if (r.is_null() || !r.contains("table_base")) continue;
    out << "  " << what << ": table " << r["table_base"].get<std::string>() << ", length " << r["table_length"]
        << ", pages " << r["table_pages"] << ", locked " << r["locked"] << ", smm copy " << r["is_smm_copy"]
        << ", runtime " << r["runtime_phase"] << ", boot-time length " << r["boot_time_length"] << "\n";
  }
  if (p.Find<S3Platform>() == nullptr) return;
  if (p.Find<S3Platform>()->acceptAll) out << "  the lock box service accepts every request (accept-all)\n";
  for (const LockBox &b : p.Find<S3Platform>()->lockBoxes) {
    const std::string name = LockBoxName(b.guid);
    out << "  lock box " << (name.empty() ? GuidText(b.guid) : name) << ": " << b.bytes.size()
        << " bytes from " << Hex(b.address) << ", attributes " << Hex(b.attributes) << "\n";
  }
  for (const LockBoxMessage &m : p.Find<S3Platform>()->messages) {
    out << "  lock box " << LockBoxCommandName(m.command) << " " << (m.decoded ? LockBoxName(m.guid) : "") << " ("
        << m.location << ") -> "
        << (m.communicateStatus == EFI_SUCCESS ? StatusName(m.returnStatus) : "Communicate " + StatusName(m.communicateStatus));
    if (m.strictStatus) out << "; accepted, the strict service answers " << StatusName(*m.strictStatus) << " (" << m.strictReason << ")";
    out << "\n";
  }
}

}  // namespace sim
