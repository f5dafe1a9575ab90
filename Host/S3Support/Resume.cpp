// The peers that read what S3 support left once the boot is over, written from their
// contract: a second module that finds the boot script state record through its PCD,
// and an S3 resume that restores the lock boxes and replays the boot script table.
// Offsets are the record's and the table's published layout. A lock box the resume
// needs may be missing only when the boot failed a call on purpose or the platform
// has no lock box service; what is there must always be right.
#include <cstring>

#include "Guid/BootScript.h"
#include "Host/Platform/Areas.h"
#include "Host/Report/GuidNames.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Platform/Simulation.h"
#include "Host/Report/Status.h"
#include "Host/S3Support/S3Platform.h"
#include "Host/S3Support/Scenario.h"

namespace sim {
namespace {

constexpr uint64_t kRecordBytes = 24;
constexpr uint64_t kTotalLengthOffset = 5;  // UINT32 in the table header, unaligned
constexpr uint8_t kTerminator[3] = {0xFF, 0x00, 0x03};
constexpr uint64_t kRestoreInPlace = 1;
constexpr const char *kRecord = "boot_script.record";

// The record's fields at their published offsets.
struct Record {
  uint64_t address = 0;
  uint64_t tableBase = 0;
  uint32_t tableLength = 0;
  uint16_t tablePages = 0;
  uint8_t isSmmCopy = 0, runtimePhase = 0;
  uint32_t bootTimeLength = 0;
  uint8_t locked = 0, restoredCopy = 0;
  uint16_t reserved = 0;
};

Record Decode(const uint8_t *b, uint64_t address) {
  Record r;
  r.address = address;
  std::memcpy(&r.tableBase, b + 0, 8);
  std::memcpy(&r.tableLength, b + 8, 4);
  std::memcpy(&r.tablePages, b + 12, 2);
  r.isSmmCopy = b[14];
  r.runtimePhase = b[15];
  std::memcpy(&r.bootTimeLength, b + 16, 4);
  r.locked = b[20];
  r.restoredCopy = b[21];
  std::memcpy(&r.reserved, b + 22, 2);
  return r;
}

// What the OS leaves alone after ExitBootServices (UEFI 2.10 section 7.2): not loader or
// boot-services memory, not free memory, not ACPI memory it reclaims once read.
bool PreservedForTheOs(uint32_t type) {
  switch (type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
    case EfiACPIReclaimMemory:
      return false;
    default:
      return true;
  }
}

// The modules that read what the driver left, each its own check.
struct Peer {
  MisuseId id;
  const char *name;
};
constexpr Peer kSecondModule{MisuseId::SecondModule, "second module"};
constexpr Peer kS3Resume{MisuseId::S3Resume, "S3 resume"};
constexpr Peer kSmmModule{MisuseId::SmmModule, "SMM module"};

class Peers {
 public:
  Peers(Platform &p, S3Platform &s3, bool required) : p_(p), s3_(s3), required_(required) {}

  void Complain(const Peer &who, const std::string &what) { p_.Flag(who.id, {}, std::string(who.name) + ": " + what); }

  // A PCD that still names a record the driver freed (SMM pool too, which stays SMRAM).
  bool NamesFreed(uint32_t token, const char *name) {
    const PcdEntry *e = p_.pcd.Find(gBootScriptPcdTokenSpaceGuid, token);
    if (e == nullptr || e->value == 0 || p_.memory.Find(e->value) != nullptr) return false;
    const Allocation *freed = p_.memory.Freed(e->value);
    if (freed == nullptr) return false;
    Complain(kSecondModule, std::string(name) + " names " + Hex(e->value) + ", freed during " + freed->freedDuring);
    return true;
  }

  // The record a PCD names, as the second module reads it; nullopt when there is none.
  std::optional<Record> Read(uint32_t token, const char *name) {
    const PcdEntry *e = p_.pcd.Find(gBootScriptPcdTokenSpaceGuid, token);
    if (e == nullptr || e->value == 0 || NamesFreed(token, name)) return std::nullopt;
    if (!s3_.Accessible(e->value, kRecordBytes)) {
      Complain(kSecondModule, std::string(name) + " names " + Hex(e->value) + ", which is not memory");
      return std::nullopt;
    }
    return Decode(reinterpret_cast<const uint8_t *>(e->value), e->value);
  }

  void CheckShared(const Record &r, bool smmCopy) {
    const Peer &who = kSecondModule;
    const std::string what = smmCopy ? "the SMM copy of the boot script state" : "the boot script state record";
    // Bytes another agent wrote into the shared record are not the driver's.
    auto mine = [&](uint64_t from, uint64_t to) { return smmCopy || !Tampered(p_, kRecord, from, to); };
    if (!smmCopy && r.isSmmCopy != 0 && mine(14, 15)) {
      Complain(who, what + " has IsSmmCopy " + std::to_string(r.isSmmCopy));
    }
    // Only the SMM copy reaches the runtime phase; without the SMM ready-to-lock
    // notification (failed on purpose) the driver never switches to it.
    if (!smmCopy && required_ && r.runtimePhase != s3_.earlierRecord.RuntimePhase && !Tampered(p_, kRecord, 15, 16)) {
      Complain(who, what + " has RuntimePhase " + std::to_string(r.runtimePhase));
    }
    if (r.restoredCopy != 0 && mine(21, 22)) {
      Complain(who, what + " has RestoredCopy " + std::to_string(r.restoredCopy) + " while live");
    }
    if (r.locked > 1 && mine(20, 21)) Complain(who, what + " has Locked " + std::to_string(r.locked));
    if (r.reserved != 0 && mine(22, 24)) Complain(who, what + " has non-zero bytes 22 and 23");
    if (smmCopy) return;
    const S3Platform::Written &w = s3_.written;
    // Someone else changed the fields since the module wrote them.
    if (w.base == 0 || Tampered(p_, kRecord, 0, 14)) return;
    if (r.tableBase != w.base || r.tableLength != w.length || r.tablePages != w.pages) {
      Complain(who, what + " holds table " + Hex(r.tableBase) + ", length " + std::to_string(r.tableLength) + ", pages " +
                        std::to_string(r.tablePages) + "; the module left " + Hex(w.base) + ", " +
                        std::to_string(w.length) + ", " + std::to_string(w.pages));
    }
  }

  const LockBox *Box(const EFI_GUID &guid, bool required) {
    for (const LockBox &b : s3_.lockBoxes) {
      if (SameGuid(b.guid, guid)) return &b;
    }
    if (required) Complain(kS3Resume, "no lock box " + GuidName(guid));
    return nullptr;
  }

  // A set-attributes request that was failed on purpose leaves the bits clear.
  void CheckInPlace(const LockBox &b, const std::string &name) {
    if (required_ && (b.attributes & kRestoreInPlace) == 0) Complain(kS3Resume, "lock box " + name + " cannot be restored in place");
  }

  // The table as the resume replays it, restored from the data lock box.
  void CheckTable(const Record &r, uint64_t base, bool required) {
    const std::string name = GuidName(gBootScriptDataLockBoxGuid);
    const LockBox *data = Box(gBootScriptDataLockBoxGuid, required);
    if (data == nullptr) return;
    CheckInPlace(*data, name);
    const std::vector<uint8_t> &t = data->bytes;
    if (data->address != base) {
      Complain(kS3Resume, name + " was saved from " + Hex(data->address) + ", the table is at " + Hex(base));
    }
    if (t.size() != uint64_t{r.tablePages} * EFI_PAGE_SIZE && !Tampered(p_, kRecord, 12, 14)) {
      Complain(kS3Resume, name + " holds " + std::to_string(t.size()) + " bytes, the table's " +
                                std::to_string(r.tablePages) + " pages are " +
                                std::to_string(uint64_t{r.tablePages} * EFI_PAGE_SIZE));
    }
    if (t.size() < kTotalLengthOffset + 4) return Complain(kS3Resume, "the saved table is too short for its header");
    uint32_t total = 0;
    std::memcpy(&total, t.data() + kTotalLengthOffset, 4);
    if (total < sizeof kTerminator || total > t.size() ||
        std::memcmp(t.data() + total - sizeof kTerminator, kTerminator, sizeof kTerminator) != 0) {
      return Complain(kS3Resume, "the saved table's total length " + std::to_string(total) +
                                       " does not end on a terminator record");
    }
    // The table as the module had written it when the table was locked.
    const S3Platform::Written &w = s3_.writtenAtLock ? *s3_.writtenAtLock : s3_.written;
    if (w.base != base || Tampered(p_, "boot_script.table", 0, UINT64_MAX)) return;
    if (total != w.length + sizeof kTerminator) {
      Complain(kS3Resume, "the saved table is " + std::to_string(total) + " bytes long, its script " +
                                std::to_string(w.length) + " bytes and a terminator");
    }
    for (uint64_t i = 0; i < w.bytes.size() && i < t.size(); ++i) {
      if (i >= kTotalLengthOffset && i < kTotalLengthOffset + 4) continue;
      if (t[i] != w.bytes[i]) {
        return Complain(kS3Resume, "byte " + std::to_string(i) + " of the saved table is " + Hex(t[i]) +
                                         ", the module wrote " + Hex(w.bytes[i]));
      }
    }
  }

  // At DXE ready-to-lock: the table base and the table.
  void CheckLocked(const Record &r, bool required) {
    const std::string name = GuidName(gBootScriptTableBaseLockBoxGuid);
    const LockBox *b = Box(gBootScriptTableBaseLockBoxGuid, required);
    if (b == nullptr) return;
    CheckInPlace(*b, name);
    if (b->address != r.address || b->bytes.size() != 8) {
      return Complain(kS3Resume, name + " holds " + std::to_string(b->bytes.size()) + " bytes from " + Hex(b->address) +
                                       ", not the 8-byte TableBase field at " + Hex(r.address));
    }
    uint64_t base = 0;
    std::memcpy(&base, b->bytes.data(), 8);
    // A table another module made after the lock is not this boot's resume script: the
    // box keeps the TableBase of the lock, 0 when there was no table yet.
    const uint64_t locked = s3_.tableBaseAtLock.value_or(r.tableBase);
    if (base != locked && !Tampered(p_, kRecord, 0, 8)) {
      Complain(kS3Resume, name + " holds " + Hex(base) + ", the table was at " + Hex(locked) + " when it was locked");
    }
    if (base != 0) CheckTable(r, base, required);
  }

  // At the end of boot in SMM: the boot-time part and the saved SMM record.
  void CheckRuntime(const Record &smm, bool required) {
    if (smm.bootTimeLength != smm.tableLength + sizeof kTerminator) {
      Complain(kS3Resume, "BootTimeLength " + std::to_string(smm.bootTimeLength) + " for a script of " +
                                std::to_string(smm.tableLength) + " bytes");
    }
    const LockBox *data = Box(gBootScriptDataLockBoxGuid, false);
    // Whether or not the table could be restored first: what is there is replayed.
    if (const LockBox *boot = Box(gBootScriptBootTimeLockBoxGuid, required && data)) {
      const std::vector<uint8_t> &b = boot->bytes;
      if (b.size() < sizeof kTerminator || std::memcmp(b.data() + b.size() - sizeof kTerminator, kTerminator, sizeof kTerminator) != 0) {
        Complain(kS3Resume, "gBootScriptBootTimeLockBoxGuid does not end on a terminator record");
      }
      if (boot->address != smm.tableBase || b.size() != smm.bootTimeLength || data == nullptr ||
          data->bytes.size() < b.size() || !std::equal(b.begin(), b.end(), data->bytes.begin())) {
        Complain(kS3Resume, "gBootScriptBootTimeLockBoxGuid is not the first BootTimeLength bytes of the saved table");
      }
    }
    const std::string name = GuidName(gBootScriptSmmStateLockBoxGuid);
    const LockBox *saved = Box(gBootScriptSmmStateLockBoxGuid, required);
    if (saved == nullptr) return;
    CheckInPlace(*saved, name);
    if (saved->address != smm.address || saved->bytes.size() != kRecordBytes) {
      return Complain(kS3Resume, name + " holds " + std::to_string(saved->bytes.size()) + " bytes from " +
                                       Hex(saved->address) + ", not the SMM record at " + Hex(smm.address));
    }
    const Record image = Decode(saved->bytes.data(), saved->address);
    if (image.restoredCopy != 1 || image.runtimePhase != 1 || image.isSmmCopy != 1 || image.tableBase != smm.tableBase ||
        image.tableLength != smm.tableLength || image.bootTimeLength != smm.bootTimeLength) {
      Complain(kS3Resume, name + " holds a record that is not the SMM record at the end of boot with RestoredCopy 1");
    }
  }

  // The resume restores these in place: into memory still allocated, and outside SMRAM
  // but for the SMM record, which the SMM side restores into its own copy.
  void CheckInPlaceTargets() {
    for (const LockBox &b : s3_.lockBoxes) {
      if ((b.attributes & kRestoreInPlace) == 0) continue;
      const std::string at = Hex(b.address) + "+" + std::to_string(b.bytes.size());
      if (!s3_.Accessible(b.address, b.bytes.size())) {
        Complain(kS3Resume, "lock box " + GuidName(b.guid) + " is restored in place at " + at + ", which is no longer allocated");
      } else if (!SameGuid(b.guid, gBootScriptSmmStateLockBoxGuid) && p_.memory.TouchesSmram(b.address, b.bytes.size())) {
        Complain(kS3Resume, "lock box " + GuidName(b.guid) + " is restored in place into SMRAM at " + at);
      }
    }
  }

  // The SMM copy is the driver's when PcdBootScriptSmmStateAddress was 0 before start-up
  // and now names memory it allocated.
  bool DriverMadeSmmCopy(const Record &smm) const {
    return s3_.smmCopyAtStart == 0 && p_.memory.Find(smm.address) != nullptr;
  }

  // Where the driver put what it allocated. The table-base box restores into the shared
  // record at resume, which runs below 4 GiB before the OS gives any memory back: the
  // record must lie there, in memory the OS leaves alone (UEFI 2.10 section 7.2). The
  // SMM copy is SMM pool of EfiRuntimeServicesData, the type PI volume 4 gives
  // SmmAllocatePool for SMRAM, in SMRAM. A record an earlier module placed is the platform's.
  void CheckPlacement(const std::optional<Record> &live, const std::optional<Record> &smm) {
    const Allocation *a = live && s3_.recordAtStart == 0 ? p_.memory.Find(live->address) : nullptr;
    if (a != nullptr) {
      if (live->address + kRecordBytes - 1 > 0xFFFFFFFFULL) {
        p_.Flag(MisuseId::BootScriptStatePlacement, {.object = Hex(live->address)},
                "the boot script state record at " + Hex(live->address) + " lies above 4 GiB, out of reach of the S3 resume");
      }
      if (!PreservedForTheOs(a->memoryType)) {
        p_.Flag(MisuseId::BootScriptStatePlacement, {.object = Hex(live->address)},
                "the boot script state record at " + Hex(live->address) + " is " + MemoryTypeName(a->memoryType) +
                    ", which the OS takes back");
      }
    }
    if (!smm || !DriverMadeSmmCopy(*smm)) return;
    const Allocation *c = p_.memory.Find(smm->address);
    if (c->pool != Pool::Smram || !p_.memory.InSmram(smm->address, kRecordBytes)) {
      p_.Flag(MisuseId::BootScriptStatePlacement, {.object = Hex(smm->address)},
              "the SMM copy of the boot script state at " + Hex(smm->address) + " is not SMM pool in SMRAM");
    } else if (c->memoryType != EfiRuntimeServicesData) {
      p_.Flag(MisuseId::BootScriptStatePlacement, {.object = Hex(smm->address)},
              "the SMM copy of the boot script state at " + Hex(smm->address) + " is SMM pool of " +
                  MemoryTypeName(c->memoryType) + ", not EfiRuntimeServicesData");
    }
  }

  // SMRAM unknown in SMM: trusting nothing, the driver's SMM side changes and saves
  // nothing, neither PcdBootScriptSmmStateAddress nor the copy it named.
  void CheckSmmSideIdle() {
    const PcdEntry *e = p_.pcd.Find(gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
    const std::string why = " with SMRAM unknown";
    if (e != nullptr && e->value != s3_.smmCopyAtStart) {
      Complain(kSmmModule, "PcdBootScriptSmmStateAddress changed from " + Hex(s3_.smmCopyAtStart) + " to " + Hex(e->value) + why);
    } else if (e != nullptr && s3_.Accessible(e->value, kRecordBytes) &&
               std::memcmp(reinterpret_cast<const void *>(e->value), &s3_.smmCopyBytesAtStart, kRecordBytes) != 0) {
      Complain(kSmmModule, "the SMM copy at " + Hex(e->value) + " changed" + why);
    }
    for (const LockBox &b : s3_.lockBoxes) Complain(kS3Resume, "lock box " + GuidName(b.guid) + " saved from SMM" + why);
  }

  // SMM data that an earlier module's record names as its table: nothing may write it.
  void CheckSmramTable() {
    const std::vector<uint8_t> &kept = s3_.smramTable;
    const auto *now = reinterpret_cast<const uint8_t *>(s3_.earlierRecord.TableBase);
    for (size_t i = 0; i < kept.size(); ++i) {
      if (now[i] != kept[i]) {
        return Complain(kSmmModule, "byte " + std::to_string(i) + " of its SMRAM data at " + Hex(s3_.earlierRecord.TableBase) +
                                          " changed from " + Hex(kept[i]) + " to " + Hex(now[i]));
      }
    }
  }

 private:
  Platform &p_;
  S3Platform &s3_;
  bool required_;
};

}  // namespace

void S3EndOfBoot(Simulation &sim) {
  Platform &p = sim.platform();
  if (p.Find<S3Platform>() == nullptr) return;
  // A boot that failed a call or changed memory on purpose, or has no lock box service,
  // may lack a lock box; the platform then resumes without S3, as it would on the machine.
  const bool required = p.Find<S3Platform>()->communicationInstalled && p.injections.empty() && !AttackApplied(p);
  Peers peers(p, *p.Find<S3Platform>(), required);
  const S3Spec &spec = sim.scenario().Part<S3Spec>();
  const std::optional<Record> live = peers.Read(PCD_BOOT_SCRIPT_STATE_ADDRESS, "PcdBootScriptStateAddress");
  if (live) {
    peers.CheckShared(*live, false);
    // The driver that made the record waits for ready-to-lock and closes the table then,
    // unless the table has no room for its terminator; in SMM, its SMM ready-to-lock
    // closes a record that DXE ready-to-lock left open.
    const bool entered = sim.entryStatus && !EFI_ERROR(*sim.entryStatus);
    const bool closable = uint64_t{live->tableLength} + sizeof kTerminator <= uint64_t{live->tablePages} * EFI_PAGE_SIZE;
    const bool mustLock = required && entered && (live->tableBase == 0 || closable) &&
                          (p.inSmm ? p.Find<S3Platform>()->sharedRecordLockable : p.Find<S3Platform>()->dxeReadyToLock && p.Find<S3Platform>()->recordAtStart == 0);
    // A record locked by someone else (the earlier module, a tamper) has lock boxes
    // this driver did not save; a tampered Locked is not the driver's either.
    const bool lockedByOthers = spec.record.locked == 1 || Tampered(p, kRecord, 20, 21);
    if (mustLock && live->locked != 1 && !lockedByOthers) {
      peers.Complain(kSecondModule, "the boot script table is not locked after ready-to-lock");
    }
    if (live->locked == 1 && !lockedByOthers) peers.CheckLocked(*live, required);
  }
  // In SMM, a copy the SMM database does not record is nobody's the driver works on:
  // whatever it holds was left there by others.
  const std::optional<Record> smm = !p.inSmm || p.Find<S3Platform>()->SmmCopyShared()
                                        ? peers.Read(PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS, "PcdBootScriptSmmStateAddress")
                                        : std::nullopt;
  if (smm) {
    peers.CheckShared(*smm, true);
    // In SMM the driver switches to its SMM copy at SMM ready-to-lock and, when it made
    // the copy (SMM pool; an earlier module's is not), saves it at the first end of boot
    // after that: a resume needs both. With SMRAM unknown, or a copy the SMM database
    // does not record, the driver's SMM side does nothing.
    const bool driverInSmm = required && p.inSmm && sim.entryStatus && !EFI_ERROR(*sim.entryStatus) && p.Find<S3Platform>()->SmmCopyShared();
    if (driverInSmm && p.Find<S3Platform>()->smmReadyToLock && smm->isSmmCopy != 1) {
      peers.Complain(kS3Resume, "the SMM copy of the boot script state is not marked as the SMM copy after SMM ready-to-lock");
    }
    // The module that made the SMM copy registered the end-of-boot handlers, not this one:
    // the driver made it only if PcdBootScriptSmmStateAddress was 0 before start-up,
    // however an earlier module's copy was published.
    if (driverInSmm && peers.DriverMadeSmmCopy(*smm) && p.Find<S3Platform>()->smmBootEnd && smm->runtimePhase != 1) {
      peers.Complain(kS3Resume, "the SMM copy of the boot script state did not reach the runtime phase at the end of boot");
    }
    if (smm->runtimePhase == 1) peers.CheckRuntime(*smm, required);
  }
  if (p.inSmm && !p.Find<S3Platform>()->SmmCopyShared()) peers.NamesFreed(PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS, "PcdBootScriptSmmStateAddress");
  peers.CheckPlacement(live, smm);
  peers.CheckInPlaceTargets();
  if (p.inSmm && !p.scenario.smramHob) peers.CheckSmmSideIdle();
  peers.CheckSmramTable();
}

}  // namespace sim
