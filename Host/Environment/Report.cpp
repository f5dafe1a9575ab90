// The report's section on what the driver shares with other drivers: the heap list as
// another driver would walk it, the shared list, and the address registrations named
// by the driver variable they belong to.
#include <dlfcn.h>

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Host/Environment/State.h"
#include "Host/Platform/Areas.h"
#include "Host/Report/Report.h"
#include "Host/Report/Status.h"
#include "Protocol/SharedLists.h"

namespace sim {
namespace {

struct HeapRecordView {
  uint32_t signature, tag, payloadSize;
  uint8_t memoryKind, importFlag;
  uint32_t nodeMemoryType;  // 0 when the node is no pool allocation
  uint64_t nodeSize;        // of the node's allocation
  std::vector<uint8_t> payload;  // after the node's header, as far as its allocation holds it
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
  // Every node is an allocation of its own: a walk that comes back to a node it has
  // seen, before the head, goes round a broken list.
  std::unordered_set<const LIST_ENTRY *> seen;
  for (LIST_ENTRY *link = head->ForwardLink; link != head; link = link->ForwardLink) {
    const Allocation *a = p.memory.Find(reinterpret_cast<uint64_t>(link));
    if (link == nullptr || a == nullptr || a->address + a->size < reinterpret_cast<uint64_t>(link) + 32 ||
        !seen.insert(link).second) {
      view.broken = true;
      break;
    }
    const auto *node = reinterpret_cast<const HEAP_RECORD_NODE *>(link);
    const auto *payload = reinterpret_cast<const uint8_t *>(node + 1);
    const uint64_t held = a->address + a->size - reinterpret_cast<uint64_t>(payload);
    view.records.push_back({node->Header.Signature, node->Header.Reserved0, node->Header.PayloadSize,
                            node->Header.MemoryKind, node->Header.ImportFlag, a->memoryType, a->size,
                            std::vector<uint8_t>(payload, payload + std::min<uint64_t>(held, node->Header.PayloadSize))});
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
}  // namespace

void EnvironmentJson(const BootRun &run, nlohmann::json &j) {
  const Platform &p = run.sim->platform();
  const HeapListView heap = WalkHeapList(p);
  nlohmann::json records = nlohmann::json::array();
  for (const HeapRecordView &r : heap.records) {
    records.push_back({{"signature", SignatureText(r.signature)},
                       {"tag", Hex(r.tag, 8)},
                       {"payload_size", r.payloadSize},
                       {"memory_kind", r.memoryKind},
                       {"import_flag", r.importFlag},
                       {"node_memory_type", MemoryTypeName(r.nodeMemoryType)},
                       {"node_size", r.nodeSize},
                       {"payload_hex", HexBytes(r.payload.data(), r.payload.size())}});
  }
  j["heap_list"] = heap.installed ? nlohmann::json(records) : nlohmann::json(nullptr);
  if (heap.broken) j["heap_list_broken"] = true;
  j["shared_list_installed"] = SharedListInstalled(p);

  nlohmann::json registrations = nlohmann::json::array();
  for (const AddressRegistration &r : p.Part<EnvironmentState>().addressRegistrations) {
    const std::string name = run.sim->image().NameAt(r.address);
    registrations.push_back({{"action", r.registered ? "register" : "withdraw"},
                             {"address", AddressText(*run.sim, r.address)},
                             {"variable", name.empty() ? nlohmann::json(nullptr) : nlohmann::json(name)}});
  }
  j["address_registrations"] = registrations;

}

void EnvironmentText(const BootRun &run, std::ostream &out) {
  const Platform &p = run.sim->platform();
  out << "Shared with other drivers:\n";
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
  for (const AddressRegistration &r : p.Part<EnvironmentState>().addressRegistrations) {
    const std::string name = run.sim->image().NameAt(r.address);
    out << "  " << (r.registered ? "registered " : "withdrew ") << AddressText(*run.sim, r.address) << " ("
        << (name.empty() ? std::string("no driver variable") : name) << ")\n";
  }
}

}  // namespace sim
