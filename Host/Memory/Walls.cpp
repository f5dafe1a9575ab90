#include "Host/Memory/Walls.h"

#include <execinfo.h>
#include <sys/mman.h>

#include <algorithm>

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
  running_.clear();
  callArguments.clear();
  // The fault handler lowers the SMRAM wall for the platform's code outside a guarded
  // run too; the write wall, whose faults are recorded, goes down now.
  if (raised_ != kClosed && raised_ != kNone) Protect(raised_, false);
  FlushWrites();
}

void Walls::Apply() {
  const unsigned wanted = Wanted();
  // Within a guarded run the SMRAM wall stays up while the platform's own code runs:
  // it seldom touches SMRAM, and when it does, the fault lowers the wall.
  const bool platformRuns = wanted == kNone && raised_ == kClosed;
  if (wanted != raised_ && !platformRuns) {
    if (raised_ != kNone) Protect(raised_, false);
    if (wanted != kNone) Protect(wanted, true);
  }
  if (raised_ == kNone) FlushWrites();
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

bool WallFault(uint64_t address, bool write, uint64_t pc) {
  Platform *p = gPlatform;
  if (p == nullptr || p->walls.raised_ == Walls::kNone) return false;
  Walls &w = p->walls;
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
  if (gPendingCount < kMaxPending) gPending[gPendingCount++] = {address, place, smramWrite};
  return true;
}

}  // namespace sim
