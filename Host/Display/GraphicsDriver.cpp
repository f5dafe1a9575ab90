// The graphics driver as a consumer of the blocks Query hands it, written from what it
// relies on: the ParameterTypeGuid that names the layout, a block of that layout's
// size in EfiACPIReclaimMemory pool that is its own, ACPI display output IDs it can
// decode, and a Response that frees the block it gives back and nothing else.
#include "Host/Display/GraphicsDriver.h"

#include <algorithm>
#include <cstring>

#include "Host/Report/Status.h"

namespace sim {
namespace {

constexpr EFI_GUID kParameterTypeGuid = MakeGuid("18B95167-2ED8-447D-A65D-D0E5E6F5D989");
constexpr uint64_t kPriorityBlockBytes = 68;
constexpr uint64_t kSettingBlockBytes = 84;
constexpr uint32_t kAcpiReclaimMemory = 9;

// An ACPI display output ID as _DOD lists it: scheme bit 31, detectable bit 16, the
// display type in bits 11..8 (1 CRT, 3 external digital, 4 internal panel) and the
// index in bits 3..0; no other bit is set.
bool WellFormedId(uint32_t id) {
  const uint32_t type = (id >> 8) & 0xF;
  return (id & 0x80010000U) == 0x80010000U && (id & ~0x80010F0FU) == 0 && (type == 1 || type == 3 || type == 4);
}

bool AllZero(const uint8_t *p, size_t n) { return std::all_of(p, p + n, [](uint8_t b) { return b == 0; }); }

void Complain(Platform &p, const QueryRecord &q, const std::string &what) {
  const std::string instance = q.controller + " instance " + std::to_string(q.instance);
  p.Flag(MisuseId::GraphicsDriver, {.object = instance}, "graphics driver, " + instance + ": " + what);
}

void CheckPriorityBlock(Platform &p, const QueryRecord &q, const uint8_t *b) {
  if (!AllZero(b, 4) || !AllZero(b + 28, 40)) Complain(p, q, "reserved bytes of the display priority block are not zero");
  bool ended = false;
  std::vector<uint32_t> seen;
  for (int slot = 0; slot < 6; ++slot) {
    uint32_t id;
    std::memcpy(&id, b + 4 + 4 * slot, 4);
    if (id == 0) {
      ended = true;  // the unused slots close the list
      continue;
    }
    if (ended) Complain(p, q, "display ID " + Hex(id) + " in slot " + std::to_string(slot) + " follows an empty slot");
    if (!WellFormedId(id)) Complain(p, q, "slot " + std::to_string(slot) + " holds " + Hex(id) + ", not an ACPI display output ID");
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) Complain(p, q, "display ID " + Hex(id) + " listed twice");
    seen.push_back(id);
  }
}

void CheckSettingBlock(Platform &p, const QueryRecord &q, const uint8_t *b) {
  if (b[8] == 0 || b[8] == 0xFF) Complain(p, q, "the display setting block carries " + Hex(b[8]) + ", which means no setting");
  if (!AllZero(b, 8) || !AllZero(b + 9, 75)) Complain(p, q, "reserved bytes of the display setting block are not zero");
}

}  // namespace

void CheckReceivedBlock(Platform &p, const QueryRecord &q) {
  if (q.status != EFI_SUCCESS) return;
  if (q.typeGuid == nullptr || !SameGuid(*q.typeGuid, kParameterTypeGuid)) {
    return Complain(p, q, "the block comes without the display ParameterTypeGuid");
  }
  const uint64_t size = q.instance == 0 ? kPriorityBlockBytes : q.instance == 1 ? kSettingBlockBytes : 0;
  if (size == 0) return Complain(p, q, "a block for an instance the layout does not define");
  if (q.blockSize != size) {
    return Complain(p, q, "ParameterBlockSize " + std::to_string(q.blockSize) + ", the layout is " + std::to_string(size) + " bytes");
  }
  const uint64_t address = reinterpret_cast<uint64_t>(q.block);
  const Allocation *a = p.memory.Find(address);
  if (a == nullptr || a->address != address || a->pages || a->size != size) {
    return Complain(p, q, "the block at " + Hex(address) + " is not a pool allocation of its own of " + std::to_string(size) + " bytes");
  }
  if (a->memoryType != kAcpiReclaimMemory) {
    Complain(p, q, "the block is pool of memory type " + std::to_string(a->memoryType) + ", not EfiACPIReclaimMemory");
  }
  const auto *b = static_cast<const uint8_t *>(q.block);
  if (q.instance == 0) CheckPriorityBlock(p, q, b);
  if (q.instance == 1) CheckSettingBlock(p, q, b);
}

void CheckResponseFreed(Platform &p, const QueryRecord &q, size_t freesBefore, bool mustFree) {
  const std::vector<uint64_t> freed(p.memory.FreeOrder().begin() + static_cast<std::ptrdiff_t>(freesBefore),
                                    p.memory.FreeOrder().end());
  const uint64_t own = reinterpret_cast<uint64_t>(q.block);
  for (uint64_t f : freed) {
    if (f != own) Complain(p, q, "Response freed " + Hex(f) + ", which is not the block given back");
  }
  const bool ownFreed = std::find(freed.begin(), freed.end(), own) != freed.end();
  if (mustFree && !ownFreed) Complain(p, q, "Response answered EFI_SUCCESS and kept the block");
  if (!mustFree && ownFreed) Complain(p, q, "Response answered " + StatusName(*q.responseStatus) + " and freed the block");
}

}  // namespace sim
