// Other drivers as judges of what the driver published for them: the shared and heap
// lists, the TSC frequency table and the debug mask protocol. A clean boot first, then
// one broken thing per case, as a faulty driver could leave it.
#include <functional>

#include "Host/Platform/Areas.h"
#include "Protocol/DebugMask.h"
#include "Protocol/SharedLists.h"
#include "Guid/TscFrequency.h"
#include "SimTest.h"

namespace {

// Gives null when the protocol is not installed. The tamper functions dereference the result
// directly, so they need a boot that has published it.
void *Interface(sim::Platform &p, const EFI_GUID &guid) {
  void *iface = nullptr;
  if (EFI_ERROR(p.protocols.Locate(guid, nullptr, &iface))) return nullptr;
  return iface;
}

// Differs from a strict getter in one point: a null pointer also gets EFI_SUCCESS, where the judge
// expects a refusal.
EFI_STATUS EFIAPI GetAcceptingNull(DEBUG_MASK_PROTOCOL *, UINTN *mask) {
  if (mask != nullptr) *mask = 0x4F;
  return EFI_SUCCESS;
}
// Reports success but stores nothing, so a mask read back afterwards is still the old one.
EFI_STATUS EFIAPI SetKeepingNothing(DEBUG_MASK_PROTOCOL *, UINTN) { return EFI_SUCCESS; }

struct Case {
  const char *name;
  const char *example;
  // Runs between start-up and the judges, on a platform of its own.
  std::function<void(sim::Platform &)> tamper;
  const char *complaint;  // null: none
};

TEST(OtherDriversJudge, ReadTheListsTheTscTableAndTheDebugMask) {
  const Case cases[] = {
      {"default board", "default", [](sim::Platform &) {}, nullptr},
      {"three heap records", "three-heap-hobs", [](sim::Platform &) {}, nullptr},
      {"TSC table found earlier", "tsc-table-present", [](sim::Platform &) {}, nullptr},
      {"shared list head's back link broken", "default",
       [](sim::Platform &p) { static_cast<LIST_ENTRY *>(Interface(p, gSharedListProtocolGuid))->BackLink = nullptr; },
       "shared list user: the head's BackLink"},
      {"heap list revision", "default",
       [](sim::Platform &p) { static_cast<HEAP_LIST_PROTOCOL *>(Interface(p, gHeapListProtocolGuid))->Revision = 0; },
       "heap list user: revision 0"},
      {"a heap node's payload", "three-heap-hobs",
       [](sim::Platform &p) {
         auto *heap = static_cast<HEAP_LIST_PROTOCOL *>(Interface(p, gHeapListProtocolGuid));
         reinterpret_cast<uint8_t *>(heap->ListHead.ForwardLink)[32] ^= 0xFF;
       },
       "node 0 does not carry its HOB record's payload"},
      {"a heap node left out", "three-heap-hobs",
       [](sim::Platform &p) {
         LIST_ENTRY &head = static_cast<HEAP_LIST_PROTOCOL *>(Interface(p, gHeapListProtocolGuid))->ListHead;
         LIST_ENTRY *second = head.ForwardLink->ForwardLink;
         head.ForwardLink = second;
         second->BackLink = &head;
       },
       "1 nodes for 2 imported HEAP records"},
      {"a heap node linked back wrongly", "three-heap-hobs",
       [](sim::Platform &p) {
         LIST_ENTRY &head = static_cast<HEAP_LIST_PROTOCOL *>(Interface(p, gHeapListProtocolGuid))->ListHead;
         head.ForwardLink->ForwardLink->BackLink = &head;
       },
       "links back to"},
      {"TSC table of 0 Hz", "default",
       [](sim::Platform &p) { *static_cast<uint64_t *>(p.FindConfigurationTable(gTscFrequencyTableGuid)) = 0; },
       "TSC user: the TSC frequency table holds 0 Hz"},
      {"TSC table found earlier changed", "tsc-table-present",
       [](sim::Platform &p) { *static_cast<uint64_t *>(p.FindConfigurationTable(gTscFrequencyTableGuid)) = 2600000000; },
       "found at start-up now holds 2600000000"},
      {"no TSC table", "default", [](sim::Platform &p) { p.SetConfigurationTable(gTscFrequencyTableGuid, nullptr); },
       "no TSC frequency table"},
      {"both lists found", "lists-found-published", [](sim::Platform &) {}, nullptr},
      {"a record added to the heap list found", "lists-found-published",
       [](sim::Platform &p) {
         void *block = nullptr;
         (void)p.memory.AllocatePool(sim::Pool::Boot, EfiBootServicesData, 48, &block);
         auto *node = static_cast<LIST_ENTRY *>(block);
         LIST_ENTRY &head = static_cast<HEAP_LIST_PROTOCOL *>(Interface(p, gHeapListProtocolGuid))->ListHead;
         *node = {&head, &head};
         head.ForwardLink = head.BackLink = node;
       },
       "the list another driver published now holds 1 node(s) this driver added"},
      {"a second shared list beside the one found", "lists-found-published",
       [](sim::Platform &p) {
         static LIST_ENTRY second = {&second, &second};
         EFI_HANDLE h = nullptr;
         (void)p.protocols.Install(&h, gSharedListProtocolGuid, &second, "driver");
       },
       "2 shared list protocols in the boot-services protocol database"},
      {"debug mask revision", "default",
       [](sim::Platform &p) { static_cast<DEBUG_MASK_PROTOCOL *>(Interface(p, gDebugMaskProtocolGuid))->Revision = 1; },
       "debug mask user: revision 0x1"},
      {"GetDebugMask takes a null pointer", "default",
       [](sim::Platform &p) { static_cast<DEBUG_MASK_PROTOCOL *>(Interface(p, gDebugMaskProtocolGuid))->GetDebugMask = GetAcceptingNull; },
       "GetDebugMask accepts a null pointer"},
      {"SetDebugMask keeps nothing", "default",
       [](sim::Platform &p) { static_cast<DEBUG_MASK_PROTOCOL *>(Interface(p, gDebugMaskProtocolGuid))->SetDebugMask = SetKeepingNothing; },
       "after SetDebugMask"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Simulation sim(sim::LoadScenarioFile(simtest::SourcePath(std::string("Examples/") + c.example + ".toml")));
    ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
    c.tamper(sim.platform());
    sim.Run("end of boot", [&] {
      sim::EnvironmentEndOfBoot(sim);
      sim::DiagnosticsEndOfBoot(sim);
    });
    simtest::ExpectFlagged(sim.platform(), c.complaint);
  }
}

}  // namespace
