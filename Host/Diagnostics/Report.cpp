// The report's diagnostics and shared-arrangement section: the TSC frequency and the
// configuration tables, the debug mask as GetDebugMask answers it, the halts with
// their post codes, the heap list as another driver would walk it, the shared list,
// the address registrations named by the driver variable they belong to, and the
// debug messages.
#include <dlfcn.h>

#include "Host/Core/Areas.h"
#include "Library/DiagnosticsLib.h"
#include "Protocol/DebugMask.h"
#include "Protocol/SharedLists.h"
#include "Host/Core/Report.h"
#include "Host/Core/Status.h"

namespace sim {
namespace {

// Enough for any list a boot builds; a longer walk means a broken list.
constexpr size_t kHeapListWalkLimit = 4096;

struct HeapRecordView {
  uint32_t signature, tag, payloadSize;
  uint8_t memoryKind, importFlag;
  uint32_t nodeMemoryType;  // 0 when the node is no pool allocation
};

struct HeapListView {
  bool installed = false;
  bool broken = false;
  std::vector<HeapRecordView> records;
};

HeapListView WalkHeapList(const Platform &p) {
  HeapListView view;
  void *iface = nullptr;
  if (EFI_ERROR(const_cast<ProtocolDatabase &>(p.protocols).Locate(gHeapListProtocolGuid, nullptr, &iface)) ||
      iface == nullptr) {
    return view;
  }
  view.installed = true;
  auto *head = &static_cast<HEAP_LIST_PROTOCOL *>(iface)->ListHead;
  for (LIST_ENTRY *link = head->ForwardLink; link != head; link = link->ForwardLink) {
    const Allocation *a = p.memory.Find(reinterpret_cast<uint64_t>(link));
    if (link == nullptr || a == nullptr || a->address + a->size < reinterpret_cast<uint64_t>(link) + 32 ||
        view.records.size() == kHeapListWalkLimit) {
      view.broken = true;
      break;
    }
    const auto *node = reinterpret_cast<const HEAP_RECORD_NODE *>(link);
    view.records.push_back({node->Header.Signature, node->Header.Reserved0, node->Header.PayloadSize,
                            node->Header.MemoryKind, node->Header.ImportFlag, a->memoryType});
  }
  return view;
}

bool SharedListInstalled(const Platform &p) {
  void *iface = nullptr;
  for (const ProtocolDatabase *db : {&p.protocols, &p.smmProtocols}) {
    if (!EFI_ERROR(const_cast<ProtocolDatabase *>(db)->Locate(gSharedListProtocolGuid, nullptr, &iface))) return true;
  }
  return false;
}

std::string SignatureText(uint32_t s) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(s >> (8 * i));
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return text;
}

// The driver variable at address, by the image's symbols; empty if none starts there.
std::string VariableAt(uint64_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(address), &info) == 0 || info.dli_sname == nullptr) return "";
  const uint64_t start = reinterpret_cast<uint64_t>(info.dli_saddr);
  if (start == address) return info.dli_sname;
  return std::string(info.dli_sname) + "+" + Hex(address - start);
}

// GetDebugMask through the protocol on the image handle, as another component asks it.
std::optional<uint64_t> DebugMaskAnswer(const BootRun &run) {
  Simulation &sim = *run.sim;
  void *iface = nullptr;
  if (EFI_ERROR(sim.platform().protocols.HandleProtocol(sim.platform().imageHandle, gDebugMaskProtocolGuid, &iface)) ||
      iface == nullptr) {
    return std::nullopt;
  }
  auto *protocol = static_cast<DEBUG_MASK_PROTOCOL *>(iface);
  UINTN mask = 0;
  EFI_STATUS status = EFI_NOT_STARTED;
  sim.Run("report: GetDebugMask", [&] { status = protocol->GetDebugMask(protocol, &mask); });
  if (status != EFI_SUCCESS) return std::nullopt;
  return mask;
}

uint64_t TscFrequency(const BootRun &run) { return *run.sim->image().Var<UINT64>("mTscFrequency"); }

}  // namespace

void DiagnosticsJson(const BootRun &run, nlohmann::json &j) {
  const Platform &p = run.sim->platform();
  j["tsc_frequency"] = TscFrequency(run);
  nlohmann::json tables = nlohmann::json::array();
  for (UINTN i = 0; i < p.systemTable.NumberOfTableEntries; ++i) {
    tables.push_back(GuidText(p.systemTable.ConfigurationTable[i].VendorGuid));
  }
  j["configuration_tables"] = tables;
  const auto mask = DebugMaskAnswer(run);
  j["debug_mask"] = mask ? nlohmann::json(Hex(*mask, 8)) : nlohmann::json(nullptr);

  nlohmann::json halts = nlohmann::json::array();
  for (const Platform::Halt &h : p.halts) {
    nlohmann::json shown = nlohmann::json::array();
    for (uint32_t v : h.port80) shown.push_back(Hex(v, 8));
    halts.push_back({{"code", Hex(h.code, 8)}, {"port80", shown}, {"continued", h.continued}});
  }
  j["halts"] = halts;

  const HeapListView heap = WalkHeapList(p);
  nlohmann::json records = nlohmann::json::array();
  for (const HeapRecordView &r : heap.records) {
    records.push_back({{"signature", SignatureText(r.signature)},
                       {"tag", Hex(r.tag, 8)},
                       {"payload_size", r.payloadSize},
                       {"memory_kind", r.memoryKind},
                       {"import_flag", r.importFlag},
                       {"node_memory_type", MemoryTypeName(r.nodeMemoryType)}});
  }
  j["heap_list"] = heap.installed ? nlohmann::json(records) : nlohmann::json(nullptr);
  if (heap.broken) j["heap_list_broken"] = true;
  j["shared_list_installed"] = SharedListInstalled(p);

  nlohmann::json registrations = nlohmann::json::array();
  for (const Platform::AddressRegistration &r : p.addressRegistrations) {
    const std::string name = VariableAt(r.address);
    registrations.push_back({{"action", r.registered ? "register" : "withdraw"},
                             {"address", Hex(r.address)},
                             {"variable", name.empty() ? nlohmann::json(nullptr) : nlohmann::json(name)}});
  }
  j["address_registrations"] = registrations;

  nlohmann::json messages = nlohmann::json::array();
  for (const Platform::DebugMessage &m : p.debugMessages) messages.push_back({{"level", Hex(m.level)}, {"text", m.text}});
  j["debug_messages"] = messages;
}

void DiagnosticsText(const BootRun &run, std::ostream &out) {
  const Platform &p = run.sim->platform();
  out << "Timing and diagnostics:\n";
  out << "  TSC frequency: " << TscFrequency(run) << " Hz\n";
  out << "  configuration tables:";
  for (UINTN i = 0; i < p.systemTable.NumberOfTableEntries; ++i) {
    out << " " << GuidText(p.systemTable.ConfigurationTable[i].VendorGuid);
  }
  out << "\n";
  const auto mask = DebugMaskAnswer(run);
  out << "  debug mask: " << (mask ? Hex(*mask, 8) : std::string("(no debug mask protocol)")) << "\n";
  for (const Platform::Halt &h : p.halts) {
    out << "  halt " << Hex(h.code, 8) << (h.continued ? " (continued)" : "") << ", port 0x80 showed:";
    for (uint32_t v : h.port80) out << " " << Hex(v, 8);
    out << "\n";
  }
  for (const Platform::DebugMessage &m : p.debugMessages) out << "  debug [" << Hex(m.level) << "] " << m.text << "\n";

  out << "\nShared with other drivers:\n";
  out << "  shared list: " << (SharedListInstalled(p) ? "installed" : "not installed") << "\n";
  const HeapListView heap = WalkHeapList(p);
  if (!heap.installed) {
    out << "  heap list: not installed\n";
  } else {
    out << "  heap list: " << heap.records.size() << " record(s)" << (heap.broken ? ", BROKEN LINKS" : "") << "\n";
    for (const HeapRecordView &r : heap.records) {
      out << "    " << SignatureText(r.signature) << " tag " << Hex(r.tag, 8) << ", " << r.payloadSize
          << " payload bytes, kind " << unsigned(r.memoryKind) << ", node in " << MemoryTypeName(r.nodeMemoryType)
          << "\n";
    }
  }
  for (const Platform::AddressRegistration &r : p.addressRegistrations) {
    const std::string name = VariableAt(r.address);
    out << "  " << (r.registered ? "registered " : "withdrew ") << Hex(r.address) << " ("
        << (name.empty() ? std::string("no driver variable") : name) << ")\n";
  }
}

}  // namespace sim
