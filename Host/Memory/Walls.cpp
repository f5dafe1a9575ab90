#include "Host/Memory/Walls.h"

#include <execinfo.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "Host/Memory/Arena.h"
#include "Host/Memory/HostCode.h"
#include "Host/Platform/Platform.h"
#include "Host/Report/Status.h"

namespace sim {
namespace {

// What the fault handler saw, flagged once the platform's code runs again: the handler
// itself only records.
struct PendingWrite {
  uint64_t address, pc;
  bool smram;
};
constexpr size_t kMaxPending = 64;
PendingWrite gPending[kMaxPending];
size_t gPendingCount = 0;

// The read watch's record and the pages it opened for one instruction, kept by the fault
// handler without allocating.
constexpr size_t kMaxReads = 4096;
Walls::ReadSeen gReads[kMaxReads];
size_t gReadCount = 0;
constexpr size_t kMaxSteps = 4;
uint64_t gStepPages[kMaxSteps];
size_t gStepCount = 0;
uint64_t gPlatformOpened[kMaxSteps];
size_t gPlatformOpenedCount = 0;
constexpr size_t kMaxWriteOpened = 64;
uint64_t gWriteOpened[kMaxWriteOpened];
size_t gWriteOpenedCount = 0;

// How many bytes of memory the instruction at code reads: the common forms a compiler
// emits for loads, compares and copies; 0 for any other.
unsigned ReadWidth(const uint8_t *code) {
  bool operandSize = false, rexW = false;
  uint8_t rep = 0;
  size_t i = 0;
  for (;; ++i) {
    const uint8_t b = code[i];
    if (i > 4) return 0;
    if (b == 0x66) {
      operandSize = true;
    } else if (b == 0xF2 || b == 0xF3) {
      rep = b;
    } else if (b != 0x67 && b != 0xF0 && b != 0x2E && b != 0x3E && b != 0x26 && b != 0x36 && b != 0x64 && b != 0x65) {
      break;
    }
  }
  if ((code[i] & 0xF0) == 0x40) rexW = (code[i++] & 8) != 0;
  const unsigned full = rexW ? 8 : operandSize ? 2 : 4;
  const uint8_t op = code[i];
  if (op == 0xC5 || op == 0xC4) {  // VEX: the vector length, or a scalar move
    const uint8_t last = op == 0xC5 ? code[i + 1] : code[i + 2];
    const uint8_t opcode = op == 0xC5 ? code[i + 2] : code[i + 3];
    const unsigned pp = last & 3;
    if ((opcode == 0x10 || opcode == 0x11) && pp == 2) return 4;
    if ((opcode == 0x10 || opcode == 0x11) && pp == 3) return 8;
    if (opcode == 0x7E && pp == 2) return 8;
    return (last & 4) != 0 ? 32 : 16;
  }
  if (op == 0x0F) {
    const uint8_t o = code[i + 1];
    switch (o) {
      case 0xB6: case 0xBE: return 1;
      case 0xB7: case 0xBF: return 2;
      case 0x10: case 0x11: return rep == 0xF3 ? 4 : rep == 0xF2 ? 8 : 16;
      case 0x12: case 0x13: case 0x16: case 0x17: case 0xD6: return 8;
      case 0x7E: return rep == 0xF3 || rexW ? 8 : 4;
      case 0x6E: return rexW ? 8 : 4;
      case 0x28: case 0x29: case 0x6F: case 0x7F: case 0x2E: case 0x2F: return 16;
      default: break;
    }
    if (o >= 0x40 && o <= 0x4F) return full;  // cmov
    if (o == 0xA3 || o == 0xBA || o == 0xBC || o == 0xBD) return full;
    return 0;
  }
  if (op == 0x63) return 4;
  if (op == 0xA4 || op == 0xA6 || op == 0xAC || op == 0xAE) return 1;
  if (op == 0xA5 || op == 0xA7 || op == 0xAD || op == 0xAF) return full;
  if (op < 0x40 && (op & 7) <= 3) return (op & 1) == 0 ? 1 : full;  // the ALU's r/m forms
  switch (op) {
    case 0x80: case 0x82: case 0x84: case 0x86: case 0x8A: case 0xC0: case 0xD0: case 0xD2: case 0xF6: case 0xFE:
      return 1;
    case 0x69: case 0x6B: case 0x81: case 0x83: case 0x85: case 0x87: case 0x8B: case 0xC1: case 0xD1: case 0xD3:
    case 0xF7: case 0xFF:
      return full;
    default:
      return 0;
  }
}

bool Overlaps(uint64_t a, uint64_t aSize, uint64_t b, uint64_t bSize) { return a < b + bSize && b < a + aSize; }

// Whose code made the access at pc: the driver's, or the platform's (a library routine
// such as memcpy counts for whoever called it).
bool DriverMadeIt(const Platform &p, uint64_t pc, uint64_t &place) {
  place = pc;
  if (p.InDriverImage(pc)) return true;
  if (InSimulatorCode(pc)) return false;
  void *frames[48];
  const int n = backtrace(frames, 48);
  int i = 0;
  while (i < n && reinterpret_cast<uint64_t>(frames[i]) != pc) ++i;
  for (++i; i < n; ++i) {
    const auto f = reinterpret_cast<uint64_t>(frames[i]);
    place = f;
    if (p.InDriverImage(f)) return true;
    if (InSimulatorCode(f)) return false;
  }
  return false;
}

}  // namespace

Walls::Walls(Platform &p) : p_(p) {
  (void)InSimulatorCode(0);  // learnt now, never first in the fault handler
}

Walls::~Walls() { Lower(); }

void Walls::Lower() {
  Watch(false);
  if (raised_ != kNone) Protect(raised_, false);
}

bool Walls::SmmMayWrite(uint64_t address, uint64_t size) const {
  if (p_.memory.InSmram(address, size)) return true;
  auto in = [&](const std::pair<uint64_t, uint64_t> &r) {
    return address >= r.first && size <= r.second && address - r.first <= r.second - size;
  };
  return std::any_of(commBuffers.begin(), commBuffers.end(), in) ||
         std::any_of(callArguments.begin(), callArguments.end(), in);
}

void Walls::FlagSmmWrite(uint64_t address, uint64_t, const std::string &place) {
  const std::string where = p_.DescribeAddress(address);
  p_.Flag(MisuseId::SmmWriteOutsideSmram, {.object = Hex(address), .by = place},
          "SMM write outside SMRAM at " + Hex(address) + (where.empty() ? "" : " (" + where + ")") + " by " + place +
              " after SMM ready-to-lock");
}

void Walls::FlagSmramWrite(uint64_t address, const std::string &what, const std::string &place) {
  p_.Flag(MisuseId::SmmWriteForeignSmram, {.object = Hex(address), .by = place},
          "SMM write into SMRAM the driver does not own at " + Hex(address) + " (" + what + ") by " + place);
}

unsigned Walls::Wanted() const {
  if (p_.crossing != nullptr || running_.empty() || !running_.back().driver) return kNone;
  const bool smm = p_.inSmm && p_.dxeCalls == 0;
  if (p_.memory.Smram().empty()) return smm && p_.smmLocked ? kOutside : kNone;
  if (!p_.inSmm) return kClosed;
  if (!smm) return kNone;  // DXE code runs the SMM image's code: flagged where it called it
  return kSmramWrites | (p_.smmLocked ? kOutside : kNone);
}

uint64_t Walls::DriverFunction() const {
  for (auto r = running_.rbegin(); r != running_.rend(); ++r) {
    if (r->driver) return r->function;
  }
  return 0;
}

void Walls::Push(bool driver, uint64_t function) {
  running_.push_back({driver, function});
  Apply();
}

void Walls::Pop() {
  if (!running_.empty()) running_.pop_back();
  Apply();
}

void Walls::Reset() {
  Watch(false);
  running_.clear();
  callArguments.clear();
  // The fault handler lowers the SMRAM wall for the platform's code outside a guarded
  // run too; the write wall, whose faults are recorded, goes down now.
  if (raised_ != kClosed && raised_ != kNone) Protect(raised_, false);
  FlushWrites();
}

void Walls::Apply() {
  const bool watch = WatchWanted();
  const unsigned wanted = Wanted();
  // Within a guarded run the SMRAM wall stays up while the platform's own code runs:
  // it seldom touches SMRAM, and when it does, the fault lowers the wall.
  const bool platformRuns = wanted == kNone && raised_ == kClosed;
  // The other walls set the rights of the watched pages too: the watch goes on after them.
  if (!watch || (wanted != raised_ && !platformRuns)) Watch(false);
  if (wanted != raised_ && !platformRuns) {
    if (raised_ != kNone) Protect(raised_, false);
    if (wanted != kNone) Protect(wanted, true);
  }
  if (raised_ == kNone) FlushWrites();
  if (watch && !watchUp_) Watch(true);
}

bool Walls::WatchWanted() const {
  if (!watchObjects || p_.crossing != nullptr || running_.empty() || !running_.back().driver) return false;
  return (p_.inSmm && p_.dxeCalls == 0) || p_.bootServicesEnded || p_.smmLocking;
}

int Walls::OpenRights(uint64_t page) const {
  if (std::find(gWriteOpened, gWriteOpened + gWriteOpenedCount, page) != gWriteOpened + gWriteOpenedCount) {
    return PROT_READ | PROT_WRITE;
  }
  if ((raised_ & kOutside) != 0) {
    auto it = std::upper_bound(protected_.begin(), protected_.end(), std::make_pair(page, UINT64_MAX));
    if (it != protected_.begin() && page - std::prev(it)->first < std::prev(it)->second) return PROT_READ;
  }
  return PROT_READ | PROT_WRITE;
}

void Walls::Watch(bool up) {
  if (watchUp_) {
    for (const WatchedObject &o : watched_) {
      for (uint64_t page = o.base & ~(kPage - 1); page < o.base + o.size; page += kPage) {
        mprotect(reinterpret_cast<void *>(page), kPage, OpenRights(page));
      }
    }
    watchUp_ = false;
    gStepCount = 0;
    gPlatformOpenedCount = 0;
    FlushReads();
  }
  if (!up) return;
  // Found while every page is open: finding them reads them.
  std::vector<WatchedObject> found;
  watchObjects(found);
  watched_.clear();
  for (const WatchedObject &o : found) {
    if (o.size == 0 || !p_.arena.Contains(o.base) || p_.memory.TouchesSmram(o.base, o.size)) continue;
    watched_.push_back(o);
  }
  for (const WatchedObject &o : watched_) {
    const uint64_t start = o.base & ~(kPage - 1);
    mprotect(reinterpret_cast<void *>(start), ((o.base + o.size + kPage - 1) & ~(kPage - 1)) - start, PROT_NONE);
  }
  watchUp_ = true;
}

void Walls::WatchAside(bool aside) {
  if (aside) {
    Watch(false);
  } else if (!watchUp_ && WatchWanted()) {
    Watch(true);
  }
}

void Walls::Reclose() {
  for (size_t i = 0; i < gPlatformOpenedCount; ++i) {
    if (watchUp_) mprotect(reinterpret_cast<void *>(gPlatformOpened[i]), kPage, PROT_NONE);
  }
  gPlatformOpenedCount = 0;
}

void Walls::FlushReads() {
  reads.insert(reads.end(), gReads, gReads + gReadCount);
  gReadCount = 0;
}

void Walls::Protect(unsigned walls, bool up) {
  if ((walls & (kClosed | kSmramWrites)) != 0) {
    const int rights = !up ? PROT_READ | PROT_WRITE : (walls & kClosed) != 0 ? PROT_NONE : PROT_READ;
    for (const SmramRange &r : p_.memory.Smram()) mprotect(reinterpret_cast<void *>(r.base), r.size, rights);
    if (up && (walls & kSmramWrites) != 0) {
      for (const auto &[start, end] : p_.memory.DriverSmramPages()) {
        mprotect(reinterpret_cast<void *>(start), end - start, PROT_READ | PROT_WRITE);
      }
    }
  }
  if ((walls & kOutside) != 0) gWriteOpenedCount = 0;
  if ((walls & kOutside) != 0 && up) {
    protected_.clear();
    // [start, end) less the pages the communication buffers and the call arguments touch.
    auto add = [&](uint64_t start, uint64_t end) {
      std::vector<std::pair<uint64_t, uint64_t>> cuts;
      for (const auto *open : {&commBuffers, &callArguments}) {
        for (const auto &[base, length] : *open) {
          if (length != 0 && Overlaps(start, end - start, base, length)) {
            cuts.emplace_back(base & ~(kPage - 1), (base + length + kPage - 1) & ~(kPage - 1));
          }
        }
      }
      std::sort(cuts.begin(), cuts.end());
      uint64_t from = start;
      for (const auto &[cutStart, cutEnd] : cuts) {
        if (cutStart > from) protected_.emplace_back(from, cutStart - from);
        from = std::max(from, cutEnd);
      }
      if (from < end) protected_.emplace_back(from, end - from);
    };
    p_.arena.ForEachProtectable(add);
    for (const auto &[address, a] : p_.memory.Live()) {
      if (a.fixed) add(address, address + a.size);
    }
    std::sort(protected_.begin(), protected_.end());
    for (const auto &[start, length] : protected_) mprotect(reinterpret_cast<void *>(start), length, PROT_READ);
    snapshots_.clear();
    for (const auto &[start, length] : p_.Objects()) {
      if (p_.arena.Contains(start) || SmmMayWrite(start, length) || p_.memory.TouchesSmram(start, length)) continue;
      const auto *b = reinterpret_cast<const uint8_t *>(start);
      snapshots_.push_back({start, std::vector<uint8_t>(b, b + length)});
    }
  } else if ((walls & kOutside) != 0) {
    for (const auto &[start, length] : protected_) {
      mprotect(reinterpret_cast<void *>(start), length, PROT_READ | PROT_WRITE);
    }
    protected_.clear();
    std::string place;
    for (const Running &r : running_) {
      if (r.driver) place = p_.CodePlace(r.function);
    }
    const std::vector<std::string> callers = p_.DriverCallers();
    if (!callers.empty()) place = callers.front();
    for (const Snapshot &s : snapshots_) {
      const auto *b = reinterpret_cast<const uint8_t *>(s.start);
      for (size_t i = 0; i < s.bytes.size(); ++i) {
        if (b[i] == s.bytes[i]) continue;
        FlagSmmWrite(s.start + i, 1, place);
        break;
      }
    }
    snapshots_.clear();
  }
  raised_ = up ? walls : kNone;
}

void Walls::FlushWrites() {
  const size_t n = gPendingCount;
  gPendingCount = 0;
  for (size_t i = 0; i < n; ++i) {
    const PendingWrite &w = gPending[i];
    if (!w.smram) {
      FlagSmmWrite(w.address, 1, p_.CodePlace(w.pc));
    } else if (const std::string what = p_.memory.SmramWriteProblem(w.address); !what.empty()) {
      FlagSmramWrite(w.address, what, p_.CodePlace(w.pc));
    }
  }
}

bool WallFault(uint64_t address, bool write, uint64_t pc, bool *step) {
  Platform *p = gPlatform;
  if (p == nullptr) return false;
  Walls &w = p->walls;
  if (w.watchUp_ && step != nullptr && gStepCount < kMaxSteps) {
    for (const Walls::WatchedObject &o : w.watched_) {
      const uint64_t page = address & ~(kPage - 1);
      if (page < (o.base & ~(kPage - 1)) || page >= o.base + o.size) continue;
      mprotect(reinterpret_cast<void *>(page), kPage, w.OpenRights(page));
      uint64_t place = 0;
      // The platform's own code, before or after the walls hear of a call: the page stays
      // open for it until the call is over (Reclose).
      if (!DriverMadeIt(*p, pc, place)) {
        if (gPlatformOpenedCount < kMaxSteps) gPlatformOpened[gPlatformOpenedCount++] = page;
        return true;
      }
      gStepPages[gStepCount++] = page;
      *step = true;
      if (!write && address - o.base < o.size && gReadCount < kMaxReads) {
        Walls::ReadSeen &r = gReads[gReadCount++];
        r.object = o.name;
        r.base = o.base;
        r.address = address;
        r.width = ReadWidth(reinterpret_cast<const uint8_t *>(pc));
        // What the read sees, up to the object's end.
        const uint64_t n = std::min<uint64_t>(sizeof r.bytes, o.base + o.size - address);
        std::memset(r.bytes, 0, sizeof r.bytes);
        std::memcpy(r.bytes, reinterpret_cast<const void *>(address), n);
        r.place = place;
        std::memset(r.stack, 0, sizeof r.stack);
        void *frames[48];
        const int depth = backtrace(frames, 48);
        size_t k = 0;
        int i = 0;
        while (i < depth && reinterpret_cast<uint64_t>(frames[i]) != place) ++i;
        for (; i < depth && k < 8; ++i) {
          if (p->InDriverImage(reinterpret_cast<uint64_t>(frames[i]))) r.stack[k++] = reinterpret_cast<uint64_t>(frames[i]);
        }
        if (k == 0) r.stack[0] = place;
        r.callsBefore = p->calls.size();
        r.phase = p->phases.empty() ? 0 : p->phases.size() - 1;
      }
      return true;
    }
  }
  if (w.raised_ == Walls::kNone) return false;
  const bool inRanges = std::any_of(p->memory.Smram().begin(), p->memory.Smram().end(), [&](const SmramRange &r) {
    return address - r.base < r.size;
  });
  const bool smramWrite = write && inRanges && (w.raised_ & Walls::kSmramWrites) != 0;
  bool walled = smramWrite || ((w.raised_ & Walls::kClosed) != 0 && inRanges);
  if (!walled && write && !inRanges && (w.raised_ & Walls::kOutside) != 0) {
    auto it = std::upper_bound(w.protected_.begin(), w.protected_.end(), std::make_pair(address, UINT64_MAX));
    walled = it != w.protected_.begin() && address - std::prev(it)->first < std::prev(it)->second;
  }
  if (!walled) return false;
  uint64_t place = 0;
  if (!DriverMadeIt(*p, pc, place)) {
    // The platform's own code, run before it counts the call: no wall is for it.
    w.Protect(w.raised_, false);
    return true;
  }
  if ((w.raised_ & Walls::kClosed) != 0) return false;  // DXE code in SMRAM: the fault stands
  mprotect(reinterpret_cast<void *>(address & ~(kPage - 1)), kPage, PROT_READ | PROT_WRITE);
  if (w.watchUp_ && gWriteOpenedCount < kMaxWriteOpened) gWriteOpened[gWriteOpenedCount++] = address & ~(kPage - 1);
  if (gPendingCount < kMaxPending) gPending[gPendingCount++] = {address, place, smramWrite};
  return true;
}

bool WatchStepped() {
  Platform *p = gPlatform;
  if (p == nullptr || gStepCount == 0) return false;
  for (size_t i = 0; i < gStepCount; ++i) {
    if (p->walls.watchUp_) mprotect(reinterpret_cast<void *>(gStepPages[i]), kPage, PROT_NONE);
  }
  gStepCount = 0;
  return true;
}

}  // namespace sim
