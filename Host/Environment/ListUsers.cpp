// The drivers that use the shared list and the heap list, reading them as their users
// would once the boot is over: a list head whose links go round and come back, each
// link's neighbour pointing back at it, the heap list's revision, and heap nodes that
// carry the imported HOB records, each in the memory its kind asks for.
#include <cstring>

#include "Host/Report/Report.h"
#include "Host/Platform/Areas.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Platform/Simulation.h"
#include "Host/Report/Status.h"
#include "Host/Environment/Scenario.h"
#include "Protocol/SharedLists.h"

namespace sim {
namespace {

constexpr EFI_GUID kSharedList = MakeGuid("F4540D21-18C6-4E74-BC2D-3C6FA08D8BC6");
constexpr EFI_GUID kHeapList = MakeGuid("AF62673D-DEDA-43AE-8F03-9C2D89FD78DA");
constexpr uint32_t kHeapSignature = 0x50414548;  // "HEAP"
constexpr uint64_t kNodeHeader = 32;             // link, then the record's 16-byte header
constexpr size_t kMaxNodes = 4096;

// A peer is its own check; the text names what it found.
void Complain(Platform &p, MisuseId peer, const std::string &what) { p.Flag(peer, {}, what); }

// The range must end inside the allocation found for its first byte, so a range that runs over
// into the next allocation is refused.
bool Readable(const Platform &p, uint64_t address, uint64_t size) {
  const Allocation *a = p.memory.Find(address);
  return a != nullptr && address + size <= a->address + a->size;
}

// The nodes of a list as a walker reaches them; nullopt when the list is broken.
std::optional<std::vector<uint64_t>> Walk(Platform &p, uint64_t head, const std::string &name) {
  std::vector<uint64_t> nodes;
  uint64_t at = head;
  for (;;) {
    uint64_t next = 0;
    std::memcpy(&next, reinterpret_cast<const void *>(at), 8);
    if (next == head) break;
    if (nodes.size() == kMaxNodes || !Readable(p, next, 16)) {
      Complain(p, MisuseId::ListLinks, name + " user: the link after " + AddressText(p, at) + " leads to " + AddressText(p, next) + ", which is no list node");
      return std::nullopt;
    }
    uint64_t back = 0;
    std::memcpy(&back, reinterpret_cast<const void *>(next + 8), 8);
    if (back != at) {
      Complain(p, MisuseId::ListLinks, name + " user: node " + AddressText(p, next) + " links back to " + AddressText(p, back) + ", not " + AddressText(p, at));
      return std::nullopt;
    }
    nodes.push_back(next);
    at = next;
  }
  uint64_t headBack = 0;
  std::memcpy(&headBack, reinterpret_cast<const void *>(head + 8), 8);
  if (headBack != (nodes.empty() ? head : nodes.back())) {
    Complain(p, MisuseId::ListLinks, name + " user: the head's BackLink " + AddressText(p, headBack) + " is not the last node");
    return std::nullopt;
  }
  return nodes;
}

void *Interface(const Platform &p, const EFI_GUID &guid) {
  for (const auto *db : {&p.protocols, &p.smmProtocols}) {
    for (const auto &[handle, entry] : db->All()) {
      if (SameGuid(entry.guid, guid)) return entry.interface;
    }
  }
  return nullptr;
}

// Whether a fault failed a lookup of this protocol: the driver then rightly publishes
// its own beside the one it could not find.
bool LookupFailed(const Platform &p, const EFI_GUID &guid) {
  for (const Platform::Injection &i : p.injections) {
    for (const Platform::CallRecord &r : p.calls) {
      if (r.call == i.call && i.service == r.service && r.protocol && SameGuid(*r.protocol, guid)) return true;
    }
  }
  return false;
}

// A later driver's LocateProtocol finds one instance of a list: a second one in the same
// database splits the drivers that use it between two lists.
void CheckPublishedOnce(Platform &p, const EFI_GUID &guid, const std::string &name) {
  if (LookupFailed(p, guid)) return;
  for (const auto *db : {&p.protocols, &p.smmProtocols}) {
    size_t n = 0;
    for (const auto &[handle, entry] : db->All()) n += SameGuid(entry.guid, guid) ? 1 : 0;
    if (n > 1) {
      Complain(p, MisuseId::ListPublishedTwice, name + " user: " + std::to_string(n) + " " + name + " protocols in the " +
                                                    (db == &p.protocols ? "boot-services" : "SMM") + " protocol database");
    }
  }
}

// The list an earlier driver published is that driver's: this one adds nothing to it (the
// earlier driver imported the records already, and its list is empty on this board).
void CheckFoundListUntouched(Platform &p, uint64_t head, const std::string &name) {
  const auto nodes = Walk(p, head, name);
  if (nodes && !nodes->empty()) {
    Complain(p, MisuseId::FoundListChanged, name + " user: the list another driver published now holds " +
                                                std::to_string(nodes->size()) + " node(s) this driver added");
  }
}

void CheckHeapNodes(Platform &p, const std::vector<uint64_t> &nodes, const SharedSpec &spec) {
  std::vector<const HeapHobSpec *> imported;
  for (const HeapHobSpec &h : spec.heapHobs) {
    if (h.signature == kHeapSignature && h.importFlag == 1) imported.push_back(&h);
  }
  if (nodes.size() != imported.size()) {
    return Complain(p, MisuseId::HeapListUser, "heap list user: " + std::to_string(nodes.size()) + " nodes for " +
                           std::to_string(imported.size()) + " imported HEAP records");
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    const HeapHobSpec &h = *imported[i];
    const uint32_t payloadSize = h.payloadSize.value_or(static_cast<uint32_t>(h.payload.size()));
    const Allocation *a = p.memory.Find(nodes[i]);
    const std::string which = "heap list user: node " + std::to_string(i);
    if (a == nullptr || a->address != nodes[i] || a->size != kNodeHeader + payloadSize) {
      Complain(p, MisuseId::HeapListUser, which + " is not a pool block of its own of " + std::to_string(kNodeHeader + payloadSize) + " bytes");
      continue;
    }
    const uint32_t type = h.memoryKind == 8 ? EfiRuntimeServicesData : EfiBootServicesData;
    if (a->memoryType != type) Complain(p, MisuseId::HeapListUser, which + " is memory type " + std::to_string(a->memoryType) + ", not " + std::to_string(type));
    const auto *n = reinterpret_cast<const uint8_t *>(nodes[i]);
    uint32_t signature, tag, size;
    std::memcpy(&signature, n + 16, 4);
    std::memcpy(&tag, n + 20, 4);
    std::memcpy(&size, n + 24, 4);
    if (signature != h.signature || tag != h.tag || size != payloadSize || n[28] != h.memoryKind || n[29] != h.importFlag) {
      Complain(p, MisuseId::HeapListUser, which + " does not carry its HOB record's header");
    }
    const uint64_t copied = std::min<uint64_t>(payloadSize, h.payload.size());
    if (copied != 0 && std::memcmp(n + kNodeHeader, h.payload.data(), copied) != 0) Complain(p, MisuseId::HeapListUser, which + " does not carry its HOB record's payload");
  }
}

}  // namespace

void EnvironmentEndOfBoot(Simulation &sim) {
  Platform &p = sim.platform();
  const SharedSpec &spec = sim.scenario().Part<SharedSpec>();
  const bool required = p.injections.empty();
  CheckPublishedOnce(p, kSharedList, "shared list");
  CheckPublishedOnce(p, kHeapList, "heap list");
  if (void *shared = Interface(p, kSharedList)) {
    const uint64_t head = reinterpret_cast<uint64_t>(shared);
    if (spec.sharedListPresent) {
      CheckFoundListUntouched(p, head, "shared list");
    } else if (Readable(p, head, 16)) {
      (void)Walk(p, head, "shared list");
    } else {
      Complain(p, MisuseId::SharedListUser, "shared list user: the list head " + AddressText(p, head) + " is not memory");
    }
  } else if (required) {
    Complain(p, MisuseId::SharedListUser, "shared list user: no shared list protocol");
  }
  void *heap = Interface(p, kHeapList);
  if (heap == nullptr) {
    if (required) Complain(p, MisuseId::HeapListUser, "heap list user: no heap list protocol");
    return;
  }
  if (spec.heapListPresent) return CheckFoundListUntouched(p, reinterpret_cast<uint64_t>(heap) + 8, "heap list");
  uint64_t revision = 0;
  std::memcpy(&revision, heap, 8);
  if (revision != 1) Complain(p, MisuseId::HeapListUser, "heap list user: revision " + std::to_string(revision) + ", not 1");
  const auto nodes = Walk(p, reinterpret_cast<uint64_t>(heap) + 8, "heap list");
  if (nodes && required) CheckHeapNodes(p, *nodes, spec);
}

}  // namespace sim
