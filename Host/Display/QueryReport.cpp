// The graphics driver's queries in the report: each call with its status, the block it
// received and what the block lists, and the Response to it.
#include <cstring>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "Host/Display/DisplayIds.h"
#include "Host/Display/GraphicsDriver.h"
#include "Host/Display/QueryReport.h"
#include "Host/Platform/Areas.h"
#include "Host/Report/Report.h"
#include "Host/Report/Status.h"

namespace sim {
namespace {

const std::vector<QueryRecord> &Queries(const BootRun &run) { return run.sim->platform().Part<DisplayState>().queries; }

std::vector<uint32_t> DisplayIds(const QueryRecord &q) {
  std::vector<uint32_t> ids;
  if (q.instance != 0 || q.blockBytes.size() < 28) return ids;
  for (int i = 0; i < 6; ++i) {
    uint32_t id;
    std::memcpy(&id, q.blockBytes.data() + 4 + 4 * i, 4);
    ids.push_back(id);
  }
  return ids;
}

bool HasBlock(const QueryRecord &q) { return q.status == EFI_SUCCESS && !q.blockBytes.empty(); }

// Query leaves these in the out-parameters: a value still there was never written.
bool GuidWritten(const QueryRecord &q) { return reinterpret_cast<uint64_t>(q.typeGuid) != kNotWrittenByDriver; }

nlohmann::json BlockPointerJson(const QueryRecord &q) {
  if (reinterpret_cast<uint64_t>(q.block) == kNotWrittenByDriver) return "not written";
  return PointerJson(q.block);
}

// The controller each query was asked on, found by its handle.
class Controllers {
 public:
  explicit Controllers(const Platform &p) {
    for (const auto &c : p.Part<DisplayState>().controllers) byHandle_.emplace(c.handle, &c);
  }
  const Controller *Of(const QueryRecord &q) const {
    const auto it = byHandle_.find(q.controllerHandle);
    return it == byHandle_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<EFI_HANDLE, const Controller *> byHandle_;
};

}  // namespace

void QueriesJson(const BootRun &run, nlohmann::json &j) {
  const Simulation &sim = *run.sim;
  nlohmann::json queries = nlohmann::json::array();
  const Controllers controllers(sim.platform());
  for (const QueryRecord &q : Queries(run)) {
    nlohmann::json e;
    e["controller"] = q.controller;
    if (const Controller *c = controllers.Of(q)) {
      e["vendor"] = Hex(c->vendor, 4);
      e["device"] = Hex(c->device, 4);
    }
    e["instance"] = q.instance;
    e["status"] = q.called ? nlohmann::json(StatusName(q.status)) : nlohmann::json(nullptr);
    const bool guidValid = q.typeGuid != nullptr && GuidWritten(q);
    e["parameter_type_guid"] = guidValid ? nlohmann::json(GuidText(*q.typeGuid)) : nlohmann::json(nullptr);
    e["block_pointer"] = BlockPointerJson(q);
    e["block_size"] = q.blockSize;
    e["block_hex"] = HasBlock(q) ? nlohmann::json(HexBytes(q.blockBytes.data(), q.blockBytes.size()))
                                 : nlohmann::json(nullptr);
    if (HasBlock(q)) e["block_memory_type"] = MemoryTypeName(q.blockMemoryType);
    if (q.instance == 0 && HasBlock(q)) {
      nlohmann::json ids = nlohmann::json::array();
      for (uint32_t id : DisplayIds(q)) ids.push_back(Hex(id, 8));
      e["display_ids"] = ids;
    }
    if (q.instance == 1 && HasBlock(q) && q.blockBytes.size() > 8) e["setting_value"] = q.blockBytes[8];
    e["response_status"] = q.responseStatus ? nlohmann::json(StatusName(*q.responseStatus)) : nlohmann::json(nullptr);
    queries.push_back(e);
  }
  j["queries"] = queries;
}

void QueriesText(const BootRun &run, std::ostream &out) {
  const Simulation &sim = *run.sim;
  out << "\nQueries (as the graphics driver):\n";
  if (Queries(run).empty()) {
    out << (sim.entryStatus && !EFI_ERROR(*sim.entryStatus) && !ConfigurationProtocol(*run.sim)
                ? "  none: the driver installed no configuration protocol\n"
                : "  none\n");
  }
  const Controllers controllers(sim.platform());
  for (const QueryRecord &q : Queries(run)) {
    out << "  " << q.controller;
    if (const Controller *c = controllers.Of(q)) {
      out << " (" << Hex(c->vendor, 4) << ":" << Hex(c->device, 4) << ")";
    }
    out << " instance " << q.instance << ": "
        << (q.called ? StatusName(q.status) : std::string("not asked: no configuration protocol installed"));
    if (q.status == EFI_SUCCESS && q.typeGuid != nullptr && GuidWritten(q)) out << ", type " << GuidText(*q.typeGuid);
    if (HasBlock(q)) out << ", " << q.blockSize << "-byte block in " << MemoryTypeName(q.blockMemoryType);
    if (q.responseStatus) out << "; Response " << StatusName(*q.responseStatus);
    out << "\n";
    if (q.instance == 0 && HasBlock(q)) {
      int slot = 0;
      for (uint32_t id : DisplayIds(q)) out << "      " << slot++ << ": " << Hex(id, 8) << "  " << DisplayIdName(id) << "\n";
    }
    if (q.instance == 1 && HasBlock(q) && q.blockBytes.size() > 8) {
      out << "      setting value " << unsigned(q.blockBytes[8]) << "\n";
    }
  }
}

}  // namespace sim
