// What other drivers of the platform share with this one: the address registration
// protocol (present, installed later by a boot event, or absent), the "HEAP" GUID HOBs
// of the earlier boot phase, and the two lists when another driver published them.
//
// The registration producer keeps, per address, whether it is registered. It accepts
// only addresses of pointer-sized variables inside the caller's image and flags a
// second registration of the same address and the withdrawal of one never registered.
#include <algorithm>
#include <cstring>

#include "Host/Report/Report.h"
#include "Host/Environment/State.h"
#include "Host/Platform/Areas.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Platform/Simulation.h"
#include "Host/Report/Status.h"
#include "Host/Firmware/Service.h"
#include "Host/Environment/Scenario.h"
#include "Protocol/AddressRegistration.h"
#include "Protocol/SharedLists.h"

namespace sim {
namespace {

bool Registered(const Platform &p, uint64_t address) {
  bool registered = false;
  for (const auto &r : p.Part<EnvironmentState>().addressRegistrations) {
    if (r.address == address) registered = r.registered;
  }
  return registered;
}

// A withdrawal of an address whose registration the platform refused is what the
// driver must do: it cannot know of the refusal.
bool RegistrationRefused(const Platform &p, uint64_t address) {
  const std::vector<uint64_t> &refused = p.Part<EnvironmentState>().refusedRegistrations;
  return std::find(refused.begin(), refused.end(), address) != refused.end();
}

void RecordAddress(bool registering, VOID *address) {
  Platform &p = P();
  const uint64_t a = reinterpret_cast<uint64_t>(address);
  const uint64_t base = reinterpret_cast<uint64_t>(p.loadedImage.ImageBase);
  const char *verb = registering ? "RegisterAddress" : "UnregisterAddress";
  const std::string at = AddressText(p, a);
  if (a < base || a + sizeof(void *) > base + p.loadedImage.ImageSize || a % sizeof(void *) != 0) {
    p.Flag(MisuseId::AddressNotPointerVariable, {.service = verb, .object = at},
           std::string(verb) + "(" + at + "): not a pointer variable of the driver's image");
  } else if (registering && Registered(p, a)) {
    p.Flag(MisuseId::AddressRegisteredTwice, {.service = verb, .object = at},
           std::string(verb) + "(" + at + "): that address is registered already");
  } else if (!registering && !Registered(p, a) && !RegistrationRefused(p, a)) {
    p.Flag(MisuseId::AddressNeverRegistered, {.service = verb, .object = at},
           std::string(verb) + "(" + at + "): that address was never registered");
  }
  p.Part<EnvironmentState>().addressRegistrations.push_back({registering, a});
}

}  // namespace

std::map<uint64_t, int> EnvironmentRegisteredAddresses(const Platform &p) {
  std::map<uint64_t, int> registered;
  for (const auto &r : p.Part<EnvironmentState>().addressRegistrations) registered[r.address] += r.registered ? 1 : -1;
  return registered;
}

namespace {

// Neither entry answers a status: a call the platform refuses leaves no trace the driver
// could see, so the producer keeps the addresses whose registration it refused.
VOID EFIAPI RegisterAddress(VOID *address) {
  const Service &service = Svc("AddressRegistration.RegisterAddress");
  CheckTpl(service);
  Platform &p = P();
  const Platform::ServiceCall call = p.Enter(service);
  if (call.injected) {
    p.Part<EnvironmentState>().refusedRegistrations.push_back(reinterpret_cast<uint64_t>(address));
    (void)p.Leave(call, *call.injected);
    return;
  }
  RecordAddress(true, address);
  (void)p.Leave(call, EFI_SUCCESS);
}

VOID EFIAPI UnregisterAddress(VOID *address) {
  (void)ServeValue<int>(Svc("AddressRegistration.UnregisterAddress"), 0, [&] {
    RecordAddress(false, address);
    return 0;
  });
}

// The first two entries belong to the producer's other users.
template <int Entry>
VOID EFIAPI OtherEntry(VOID *) {
  P().Flag(MisuseId::AddressRegistrationOtherEntry, {.object = std::to_string(Entry)},
           "address registration protocol entry " + std::to_string(Entry) + " called");
}

std::vector<uint8_t> HeapHobData(const HeapHobSpec &h) {
  std::vector<uint8_t> data(16 + h.payload.size());
  const uint32_t payloadSize = h.payloadSize.value_or(static_cast<uint32_t>(h.payload.size()));
  std::memcpy(data.data(), &h.signature, 4);
  std::memcpy(data.data() + 4, &h.tag, 4);
  std::memcpy(data.data() + 8, &payloadSize, 4);
  data[12] = h.memoryKind;
  data[13] = h.importFlag;
  std::copy(h.payload.begin(), h.payload.end(), data.begin() + 16);
  return data;
}

}  // namespace

void BuildSharedServices(Platform &p, const Scenario &s) {
  const SharedSpec &sh = s.Part<SharedSpec>();
  EnvironmentState &state = p.Part<EnvironmentState>();
  if (sh.addressRegistration != Presence::Absent) {
    auto &protocol = p.Make<ADDRESS_REGISTRATION_PROTOCOL>();
    protocol.Reserved[0] = reinterpret_cast<void *>(&OtherEntry<1>);
    protocol.Reserved[1] = reinterpret_cast<void *>(&OtherEntry<2>);
    protocol.RegisterAddress = RegisterAddress;
    protocol.UnregisterAddress = UnregisterAddress;
    if (sh.addressRegistration == Presence::Present) {
      p.InstallComponentProtocol(gAddressRegistrationProtocolGuid, &protocol, "address registration");
    } else {
      state.lateAddressRegistration = &protocol;
    }
  }

  for (const HeapHobSpec &h : sh.heapHobs) p.hobs.AddGuidHob(gHeapRecordHobGuid, HeapHobData(h));

  if (sh.heapListPresent) {
    auto &list = p.Make<HEAP_LIST_PROTOCOL>();
    list.Revision = HEAP_LIST_PROTOCOL_REVISION;
    list.ListHead = {&list.ListHead, &list.ListHead};
    p.InstallComponentProtocol(gHeapListProtocolGuid, &list, "earlier driver");
  }
  if (sh.sharedListPresent) {
    auto &head = p.Make<LIST_ENTRY>();
    head = {&head, &head};
    p.InstallComponentProtocol(gSharedListProtocolGuid, &head, "earlier driver");
  }
}

namespace {

// The address registration protocol that a scenario made late.
void InstallLateAddressRegistration(Simulation &sim) {
  Platform &p = sim.platform();
  EnvironmentState &state = p.Part<EnvironmentState>();
  if (state.lateAddressRegistration == nullptr) {
    p.trace.Note("no late address registration protocol in this scenario: nothing installed");
    return;
  }
  p.InstallComponentProtocol(gAddressRegistrationProtocolGuid, state.lateAddressRegistration, "address registration");
  state.lateAddressRegistration = nullptr;
}

}  // namespace

const std::vector<BootEvent> &EnvironmentEvents() {
  static const std::vector<BootEvent> kEvents = {
      {"AddressRegistrationInstalled", "the address registration protocol of a late scenario is installed",
       InstallLateAddressRegistration},
  };
  return kEvents;
}

}  // namespace sim
