// S3 resume support on the platform: the boot script PCDs in their token space, the
// SMM communication protocol with the lock box service, the SMM communication region
// table, and the firmware modules that share the boot script state record with the
// driver: one that created the record before the driver ran, and another that appends
// records to the table through the record it finds in PcdBootScriptStateAddress.
#include <cstring>

#include "Guid/BootScript.h"
#include "Guid/EventGroup.h"
#include "Host/Platform/Areas.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Platform/Simulation.h"
#include "Host/Report/Status.h"
#include "Host/Firmware/Service.h"
#include "Host/S3Support/S3Platform.h"
#include "Host/S3Support/Scenario.h"

namespace sim {
namespace {

constexpr uint64_t kStateBytes = sizeof(BOOT_SCRIPT_TABLE_STATE);
constexpr uint64_t kRegionHeaderBytes = sizeof(SMM_COMMUNICATION_REGION_TABLE_HEADER);

EFI_STATUS EFIAPI Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL *self, VOID *commBuffer, UINTN *commSize) {
  S3Platform &service = *reinterpret_cast<const SmmCommunicationInterface *>(self)->owner;
  // The platform's own reading of the message around the call is not the driver's.
  P().walls.WatchAside(true);
  service.BeforeDelivery(commBuffer, commSize);
  P().walls.WatchAside(false);
  const EFI_STATUS status =
      Serve(Svc("SmmCommunication.Communicate"), [&] { return service.Communicate(commBuffer, commSize); });
  P().walls.WatchAside(true);
  if (commBuffer != nullptr) service.AfterDelivery(commBuffer);
  P().walls.WatchAside(false);
  return status;
}

void DefineAddressPcd(Platform &p, uint64_t token) {
  if (p.pcd.Find(gBootScriptPcdTokenSpaceGuid, token) != nullptr) return;  // the scenario set it
  p.pcd.Define({gBootScriptPcdTokenSpaceGuid, token, PcdKind::U64, 0, {}});
}

// A record made by a module that ran before the driver, published in its PCD: the
// shared record in memory of its own; the SMM copy in SMRAM, recorded in the SMM
// protocol database as an SMM module built from the driver's code records it.
BOOT_SCRIPT_TABLE_STATE *EarlierRecord(Platform &p, S3Platform &s3, uint64_t token) {
  PcdEntry *e = p.pcd.Find(gBootScriptPcdTokenSpaceGuid, token);
  if (e == nullptr) return nullptr;
  const bool smm = token == PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS;
  // Modules sharing the SMM copy fill it while it is empty; one already filled is its owner's.
  void *record = smm ? p.memory.CarveSmram(kStateBytes, "the SMM copy of an earlier SMM module",
                                          !p.scenario.Part<S3Spec>().smmStateFilled)
                     : s3.NewMemory(kStateBytes);
  if (record == nullptr) throw ScenarioError("boot_script.smm_state: SMRAM has no room for the SMM copy");
  e->value = reinterpret_cast<uint64_t>(record);
  if (smm) {
    EFI_HANDLE handle = nullptr;
    (void)p.smmProtocols.Install(&handle, gBootScriptSmmStateRecordGuid, record, "earlier smm module");
  }
  return static_cast<BOOT_SCRIPT_TABLE_STATE *>(record);
}

// An SMM copy an earlier module already wrote to: its own table holding the scenario's
// boot script bytes, closed with the terminator when it fits.
void FillSmmCopy(S3Platform &s3, const S3Spec &spec, BOOT_SCRIPT_TABLE_STATE &state) {
  const uint64_t needed = spec.table.size() + BOOT_SCRIPT_TERMINATE_LENGTH;
  const uint16_t pages = spec.tablePages.value_or(static_cast<uint16_t>((needed + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE));
  const uint64_t bytes = uint64_t{pages} * EFI_PAGE_SIZE;
  uint8_t *table = s3.NewMemory(bytes);
  // An empty table has no bytes to copy, and no pointer to copy from.
  if (!spec.table.empty()) std::memcpy(table, spec.table.data(), std::min<uint64_t>(spec.table.size(), bytes));
  state.TableBase = reinterpret_cast<uint64_t>(table);
  state.TablePages = pages;
  state.TableLength = spec.tableLength.value_or(static_cast<uint32_t>(spec.table.size()));
  state.IsSmmCopy = 1;
  const uint64_t closed = uint64_t{state.TableLength} + BOOT_SCRIPT_TERMINATE_LENGTH;
  if (closed > bytes) return;
  const uint8_t terminator[] = {0xFF, 0x00, BOOT_SCRIPT_TERMINATE_LENGTH};
  std::memcpy(table + state.TableLength, terminator, sizeof terminator);
  const auto total = static_cast<uint32_t>(closed);
  if (bytes >= BOOT_SCRIPT_HEADER_TOTAL_LENGTH_OFFSET + 4) std::memcpy(table + BOOT_SCRIPT_HEADER_TOTAL_LENGTH_OFFSET, &total, 4);
}

// The shared record's fields as the scenario says the earlier module left them. A table
// "in SMRAM" is pages of SMRAM holding SMM data (a pattern) that nothing may overwrite.
void LeaveRecord(Platform &p, S3Platform &s3, const RecordSpec &spec, BOOT_SCRIPT_TABLE_STATE &state) {
  if (spec.tablePages) state.TablePages = *spec.tablePages;
  if (spec.tableInSmram) {
    if (!spec.tablePages) state.TablePages = 1;
    const uint64_t bytes = uint64_t{state.TablePages} * EFI_PAGE_SIZE;
    auto *smram = static_cast<uint8_t *>(p.memory.CarveSmram(bytes, "SMM data of an earlier SMM module"));
    if (smram == nullptr) throw ScenarioError("boot_script.record.table_base: SMRAM has no room for the table's pages");
    for (uint64_t i = 0; i < bytes; ++i) smram[i] = static_cast<uint8_t>(0xC3 ^ i);
    state.TableBase = reinterpret_cast<uint64_t>(smram);
    s3.smramTable.assign(smram, smram + bytes);
  }
  if (spec.tableBase) state.TableBase = *spec.tableBase;
  if (spec.tableLength) state.TableLength = *spec.tableLength;
  if (spec.locked) state.Locked = *spec.locked;
  if (spec.runtimePhase) state.RuntimePhase = *spec.runtimePhase;
  std::memcpy(&s3.earlierRecord, &state, sizeof state);
}

void BuildRegionTable(Platform &p, S3Platform &s3, const S3Spec &spec) {
  const uint64_t descriptorSize = spec.descriptorSize;
  uint8_t *table = s3.NewMemory(kRegionHeaderBytes + descriptorSize * spec.regions.size());
  const uint32_t header[4] = {1, static_cast<uint32_t>(spec.regions.size()), spec.descriptorSize, 0};
  std::memcpy(table, header, sizeof header);
  for (size_t i = 0; i < spec.regions.size(); ++i) {
    const CommRegionSpec &r = spec.regions[i];
    // A region of 0 pages still gets an address of its own, so a stray use shows.
    const uint64_t bytes = r.pages == 0 ? EFI_PAGE_SIZE : r.pages * EFI_PAGE_SIZE;
    void *memory = r.smram ? p.memory.CarveSmram(bytes, "SMM data of an earlier SMM module") : s3.NewMemory(bytes);
    if (memory == nullptr) throw ScenarioError("smm_communication.region: SMRAM has no room for the region's pages");
    const uint64_t start = reinterpret_cast<uint64_t>(memory);
    // NumberOfPages ends at byte 32 of a descriptor.
    s3.regions.push_back({r.type, start, r.pages, descriptorSize >= 32, {}});
    if (r.type == EfiConventionalMemory && r.pages != 0 && !r.smram) {
      p.walls.commBuffers.emplace_back(start, r.pages * EFI_PAGE_SIZE);
    }
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = r.type;
    d.PhysicalStart = start;
    d.NumberOfPages = r.pages;
    std::memcpy(table + kRegionHeaderBytes + i * descriptorSize, &d, std::min<uint64_t>(sizeof d, descriptorSize));
  }
  p.SetConfigurationTable(gSmmCommunicationRegionTableGuid, table);
}

S3Platform &Area(Simulation &sim) {
  if (sim.platform().Find<S3Platform>() == nullptr) throw std::logic_error("the S3 platform area was not built");
  return *sim.platform().Find<S3Platform>();
}

void InstallSmm(Simulation &sim, const EFI_GUID &guid, const char *what) {
  EFI_HANDLE handle = nullptr;
  sim.platform().trace.Note(std::string("SMM core installs ") + what);
  (void)sim.platform().smmProtocols.Install(&handle, guid, nullptr, "smm core");
}

}  // namespace

void BuildS3Resume(Platform &p, const Scenario &s) {
  const S3Spec &spec = s.Part<S3Spec>();
  S3Platform &s3 = p.MakePart<S3Platform>(p);
  if (spec.pcds) {
    DefineAddressPcd(p, PCD_BOOT_SCRIPT_STATE_ADDRESS);
    DefineAddressPcd(p, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
  }
  if (spec.stateByEarlierModule) {
    BOOT_SCRIPT_TABLE_STATE *shared = EarlierRecord(p, s3, PCD_BOOT_SCRIPT_STATE_ADDRESS);
    if (shared != nullptr) LeaveRecord(p, s3, spec.record, *shared);
  }
  if (spec.smmStateByEarlierModule) {
    BOOT_SCRIPT_TABLE_STATE *smm = EarlierRecord(p, s3, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
    if (smm != nullptr && spec.smmStateFilled) FillSmmCopy(s3, spec, *smm);
  }
  if (const PcdEntry *e = p.pcd.Find(gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE_ADDRESS)) s3.recordAtStart = e->value;
  if (const PcdEntry *e = p.pcd.Find(gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS)) {
    s3.smmCopyAtStart = e->value;
    if (s3.Accessible(e->value, kStateBytes)) std::memcpy(&s3.smmCopyBytesAtStart, reinterpret_cast<const void *>(e->value), kStateBytes);
  }
  if (spec.communicationProtocol) {
    auto &iface = p.Make<SmmCommunicationInterface>(SmmCommunicationInterface{{Communicate}, &s3});
    p.InstallComponentProtocol(gEfiSmmCommunicationProtocolGuid, &iface.protocol, "smm communication");
    s3.communicationInstalled = true;
  }
  if (spec.regionTable) BuildRegionTable(p, s3, spec);
  if (spec.dxeReadyToLockInstalled) {
    p.InstallComponentProtocol(gEfiDxeSmmReadyToLockProtocolGuid, nullptr, "dxe core");
    s3.dxeReadyToLock = true;
  }
  s3.acceptAll = spec.lockBoxPolicy == LockBoxPolicy::AcceptAll;
  // Another agent changed the buffer: the service's copy of it must follow, or the
  // change would read as the driver's.
  p.tamperObservers.push_back([&s3](const TamperSpec &, const TamperRecord &r) {
    for (S3Platform::Region &region : s3.regions) {
      if (region.seen.empty() || r.address < region.start || r.address - region.start >= region.seen.size()) continue;
      const uint64_t at = r.address - region.start;
      const uint64_t n = std::min<uint64_t>(r.after.size(), region.seen.size() - at);
      std::memcpy(region.seen.data() + at, r.after.data(), n);
    }
  });
}

// The first append allocates the table; every append adds the scenario's bytes after
// TableLength, keeping the 3 bytes for the terminator free.
void S3Platform::AppendBootScript(const Scenario &s) {
  const PcdEntry *e = platform_.pcd.Find(gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE_ADDRESS);
  const uint64_t address = e == nullptr ? 0 : e->value;
  if (address == 0) {
    platform_.trace.Note("another module finds no boot script state record and appends nothing");
    return;
  }
  if (!Accessible(address, kStateBytes)) {
    platform_.Flag(MisuseId::BootScriptStateNotMemory, {.object = Hex(address)},
                   "PcdBootScriptStateAddress holds " + Hex(address) + ", which is not memory");
    return;
  }
  if (platform_.memory.TouchesSmram(address, kStateBytes)) {
    platform_.trace.Note("another module finds the boot script state record in SMRAM, which it cannot write, and appends nothing");
    return;
  }
  auto *state = reinterpret_cast<BOOT_SCRIPT_TABLE_STATE *>(address);
  const S3Spec &spec = s.Part<S3Spec>();
  const uint32_t added = spec.tableLength.value_or(static_cast<uint32_t>(spec.table.size()));
  // After the lock whatever Locked holds once a table save reached the service, and in
  // SMM once SMM ready-to-lock is over: the boxes keep the table as it stood then.
  const bool afterLock = state->Locked != 0 || tableSaved || (platform_.inSmm && smmReadyToLock);
  if (afterLock && !writtenAtLock) {
    writtenAtLock = written;
    tableBaseAtLock = state->TableBase;
  }
  if (state->TableBase == 0) {
    const uint64_t needed = spec.table.size() + BOOT_SCRIPT_TERMINATE_LENGTH;
    const uint16_t pages = spec.tablePages.value_or(static_cast<uint16_t>((needed + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE));
    state->TableBase = reinterpret_cast<uint64_t>(NewMemory(pages * EFI_PAGE_SIZE));
    state->TablePages = pages;
    state->TableLength = 0;
  }
  const uint64_t bytes = uint64_t{state->TablePages} * EFI_PAGE_SIZE;
  if (platform_.memory.TouchesSmram(state->TableBase, bytes)) {
    platform_.trace.Note("another module finds the boot script table in SMRAM, which it cannot write, and appends nothing");
    return;
  }
  if (!Accessible(state->TableBase, bytes)) {
    platform_.trace.Note("another module finds the boot script table at " + Hex(state->TableBase) +
                         ", which is not memory, and appends nothing");
    return;
  }
  if (uint64_t{state->TableLength} + spec.table.size() + BOOT_SCRIPT_TERMINATE_LENGTH > bytes) {
    platform_.trace.Note("another module finds no room in the boot script table and appends nothing");
    return;
  }
  if (written.base != state->TableBase) written = {state->TableBase, state->TablePages, 0, {}, false};
  written.afterLock |= afterLock;
  written.bytes.resize(state->TableLength);
  written.bytes.insert(written.bytes.end(), spec.table.begin(), spec.table.end());
  if (!spec.table.empty()) {
    std::memcpy(reinterpret_cast<uint8_t *>(state->TableBase) + state->TableLength, spec.table.data(), spec.table.size());
  }
  state->TableLength += added;
  written.length = state->TableLength;
  platform_.trace.Note("another module appends " + std::to_string(spec.table.size()) +
                       " bytes to the boot script table at " + Hex(state->TableBase));
}

// SMRAM is known and PcdBootScriptSmmStateAddress names the copy the SMM database
// records: the driver's SMM side has a copy to work on.
bool S3Platform::SmmCopyShared() const {
  const PcdEntry *copy = platform_.pcd.Find(gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
  void *recorded = nullptr;
  return platform_.scenario.smramHob && copy != nullptr && copy->value != 0 &&
         !EFI_ERROR(platform_.smmProtocols.Locate(gBootScriptSmmStateRecordGuid, nullptr, &recorded)) &&
         reinterpret_cast<uint64_t>(recorded) == copy->value;
}

// The shared record as SMM ready-to-lock finds it: one the SMM side must close, lock
// and save, outside SMRAM, with an SMM copy it shares, and a table outside SMRAM inside
// memory the platform has, with room for the terminator, not yet locked.
bool S3Platform::SharedRecordLockable() const {
  const PcdEntry *shared = platform_.pcd.Find(gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE_ADDRESS);
  if (!SmmCopyShared() || shared == nullptr || shared->value == 0 || !Accessible(shared->value, kStateBytes) ||
      platform_.memory.TouchesSmram(shared->value, kStateBytes)) {
    return false;
  }
  BOOT_SCRIPT_TABLE_STATE r{};
  std::memcpy(&r, reinterpret_cast<const void *>(shared->value), sizeof r);
  const uint64_t bytes = uint64_t{r.TablePages} * EFI_PAGE_SIZE;
  return r.Locked != 1 && r.TableBase != 0 && uint64_t{r.TableLength} + BOOT_SCRIPT_TERMINATE_LENGTH <= bytes &&
         Accessible(r.TableBase, bytes) && !platform_.memory.TouchesSmram(r.TableBase, bytes);
}

void DriveAppendBootScript(Simulation &sim) { Area(sim).AppendBootScript(sim.scenario()); }

void DriveDxeSmmReadyToLock(Simulation &sim) {
  sim.platform().trace.Note("DXE core installs EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL");
  sim.platform().InstallComponentProtocol(gEfiDxeSmmReadyToLockProtocolGuid, nullptr, "dxe core");
  Area(sim).dxeReadyToLock = true;
}

// The lock is in force for calls from the first ready-to-lock notification on.
void DriveSmmReadyToLock(Simulation &sim) {
  S3Platform &s3 = Area(sim);
  s3.sharedRecordLockable = s3.dxeReadyToLock && !s3.smmReadyToLock && s3.SharedRecordLockable();
  sim.platform().smmLocking = true;
  InstallSmm(sim, gEfiSmmReadyToLockProtocolGuid, "EFI_SMM_READY_TO_LOCK_PROTOCOL");
  s3.smmReadyToLock = true;
  sim.platform().smmLocked = true;
}
void DriveSmmExitBootServices(Simulation &sim) {
  InstallSmm(sim, gSmmExitBootServicesProtocolGuid, "the SMM exit-boot-services protocol");
  if (Area(sim).smmReadyToLock) Area(sim).smmBootEnd = true;
}
void DriveSmmLegacyBoot(Simulation &sim) {
  InstallSmm(sim, gSmmLegacyBootProtocolGuid, "the SMM legacy-boot protocol");
  if (Area(sim).smmReadyToLock) Area(sim).smmBootEnd = true;
}

const std::vector<BootEvent> &S3Events() {
  static const std::vector<BootEvent> kEvents = {
      {"AppendBootScript", "another module appends the scenario's records to the boot script table",
       DriveAppendBootScript},
      {"DxeSmmReadyToLock", "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL is installed", DriveDxeSmmReadyToLock},
      {"SmmReadyToLock", "EFI_SMM_READY_TO_LOCK_PROTOCOL is installed in SMM", DriveSmmReadyToLock},
      {"SmmExitBootServices", "the SMM exit-boot-services protocol is installed in SMM", DriveSmmExitBootServices},
      {"SmmLegacyBoot", "the SMM legacy-boot protocol is installed in SMM", DriveSmmLegacyBoot},
  };
  return kEvents;
}

}  // namespace sim
