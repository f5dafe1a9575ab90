// "HEAP" records in GUID HOBs. The HOB list is the platform's own and keeps its
// structure (valid headers and lengths, an end); the records inside are any bytes, with
// the signature and import flag set by the harness for most of them so the copy is
// reached. The imported list must be well linked, each node a live allocation holding
// its payload, and nothing leaked.
#include "FuzzHarness.h"
#include "Library/EnvironmentLib.h"
#include "Library/SharedListsLib.h"
#include "Library/UefiGlobals.h"
#include "Protocol/SharedLists.h"

namespace {

constexpr EFI_GUID kOtherHob = MakeGuid("7B0F3C1E-2A4D-4E5F-8A6B-9C0D1E2F3A4B");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::InputReader in(data, size);
  sim::Scenario s = sim::DefaultScenario();
  s.name = "fuzz-heap-hobs";
  const unsigned records = in.U8() % 6;
  for (unsigned i = 0; i < records; ++i) {
    const uint8_t steer = in.U8();
    std::vector<uint8_t> record = in.Bytes(in.U8());
    if ((steer & 1) == 0 && record.size() >= sizeof(HEAP_RECORD_HEADER)) {
      const uint32_t signature = HEAP_RECORD_SIGNATURE;
      std::memcpy(&record[offsetof(HEAP_RECORD_HEADER, Signature)], &signature, 4);
      record[offsetof(HEAP_RECORD_HEADER, ImportFlag)] = HEAP_RECORD_IMPORT;
      uint32_t payload;
      std::memcpy(&payload, &record[offsetof(HEAP_RECORD_HEADER, PayloadSize)], 4);
      payload %= 256;
      std::memcpy(&record[offsetof(HEAP_RECORD_HEADER, PayloadSize)], &payload, 4);
    }
    if (steer & 2) s.hobs.push_back({kOtherHob, in.Bytes(steer >> 4), true});
    s.hobs.push_back({gHeapRecordHobGuid, std::move(record), true});
  }

  sim::Simulation sim(s);
  const sim::DriverImage &image = sim.image();
  sim::Platform &p = sim.platform();
  fuzz::RecordServicePointers(sim);
  fuzz::RunDriver(sim, "heap record import", [&] {
    (void)DRIVER_FN(image, LocateHobList)();
    DRIVER_FN(image, InitializeHeapList)(p.imageHandle, &p.systemTable);
  });

  void *iface = nullptr;
  if (EFI_ERROR(p.protocols.Locate(gHeapListProtocolGuid, nullptr, &iface))) fuzz::Fail("no heap list protocol");
  const LIST_ENTRY *head = &static_cast<HEAP_LIST_PROTOCOL *>(iface)->ListHead;
  unsigned nodes = 0;
  for (const LIST_ENTRY *link = head->ForwardLink; link != head; link = link->ForwardLink) {
    if (++nodes > records) fuzz::Fail("more nodes than records");
    if (link->ForwardLink->BackLink != link) fuzz::Fail("a node's links disagree");
    const auto *node = reinterpret_cast<const HEAP_RECORD_NODE *>(link);
    const sim::Allocation *a = p.memory.Find(reinterpret_cast<uint64_t>(node));
    if (a == nullptr || a->address != reinterpret_cast<uint64_t>(node)) fuzz::Fail("a node that is no allocation");
    if (a->size < sizeof(HEAP_RECORD_NODE) + node->Header.PayloadSize) fuzz::Fail("a node smaller than its record");
  }
  if (!sim.Leaks().empty()) fuzz::Fail("the import leaked an allocation");
  return 0;
}
