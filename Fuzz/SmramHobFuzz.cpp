// The SMRAM descriptor HOB (any count, any descriptors, any length) and the place test
// the SMM side decides its trust by. Once the HOB is learnt, every address range asked
// about (the input's, and each range's edges) must be answered soundly: inside only
// when it lies wholly in one described range, outside only when it touches none, and
// every answer partly while SMRAM is unknown.
#include <algorithm>
#include <optional>

#include "FuzzHarness.h"
#include "Guid/SmramMemory.h"
#include "Library/EnvironmentLib.h"

namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;  // CpuStart, PhysicalSize

// The descriptors the HOB's data describes, or nullopt when it describes no SMRAM.
std::optional<Ranges> Described(const std::vector<uint8_t> &hob) {
  if (hob.size() < 4) return std::nullopt;
  const uint32_t count = fuzz::Get<uint32_t>(hob, 0);
  constexpr size_t kFirst = offsetof(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor);
  if (count == 0 || count > SMRAM_MAX_RANGES || hob.size() < kFirst + count * sizeof(EFI_SMRAM_DESCRIPTOR)) {
    return std::nullopt;
  }
  Ranges ranges;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t d = kFirst + i * sizeof(EFI_SMRAM_DESCRIPTOR);
    const uint64_t base = fuzz::Get<uint64_t>(hob, d + offsetof(EFI_SMRAM_DESCRIPTOR, CpuStart));
    const uint64_t length = fuzz::Get<uint64_t>(hob, d + offsetof(EFI_SMRAM_DESCRIPTOR, PhysicalSize));
    // A range that reaches the top of the address space makes the whole HOB unusable.
    if (length > ~base) return std::nullopt;
    ranges.emplace_back(base, length);
  }
  return ranges;
}

using Wide = unsigned __int128;

void Check(const sim::DriverImage &image, const std::optional<Ranges> &smram, uint64_t address, uint64_t length) {
  const SMRAM_PLACE place = DRIVER_FN(image, SmramPlace)(address, length);
  const std::string what = "[" + sim::Hex(address) + ", +" + sim::Hex(length) + ") ";
  if (!smram) {
    if (place != SmramPartly) fuzz::Fail(what + "placed while SMRAM is unknown");
    return;
  }
  const Wide end = Wide{address} + length;
  bool touches = false, within = false;
  for (const auto &[base, size] : *smram) {
    const Wide rangeEnd = Wide{base} + size;
    if (address < rangeEnd && base < end) touches = true;
    if (address >= base && end <= rangeEnd) within = true;
  }
  if (place == SmramInside && !within) fuzz::Fail(what + "called inside SMRAM, yet it is not within one range");
  if (place == SmramOutside && (touches || end > Wide{UINT64_MAX} + 1)) fuzz::Fail(what + "called outside SMRAM, yet it touches it");
  // Partly is the careful answer for a range that reaches the top of the address space.
  if (place == SmramPartly && !touches && end <= Wide{UINT64_MAX} && length != 0) {
    fuzz::Fail(what + "called partly in SMRAM, yet it touches no range");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::InputReader in(data, size);
  const uint8_t steer = in.U8();
  std::vector<uint8_t> hob = in.Bytes(in.U8());
  // Most inputs keep a count the block can hold, so the descriptors are reached.
  if ((steer & 1) == 0 && hob.size() >= 4) {
    const uint32_t count = std::min<uint32_t>(fuzz::Get<uint32_t>(hob, 0) % 9,
                                              hob.size() < 8 ? 0 : (hob.size() - 8) / sizeof(EFI_SMRAM_DESCRIPTOR));
    fuzz::Put(hob, 0, count);
  }
  sim::Scenario s = sim::DefaultScenario();
  s.name = "fuzz-smram-hob";
  s.smramHob = false;
  if ((steer & 2) == 0) s.hobs.push_back({gEfiSmmSmramMemoryGuid, hob, true});
  // The HOB list pads the data to 8 bytes.
  std::vector<uint8_t> padded = hob;
  padded.resize((padded.size() + 7) / 8 * 8, 0);
  const std::optional<Ranges> smram = (steer & 2) ? std::nullopt : Described(padded);

  sim::Simulation sim(s);
  const sim::DriverImage &image = sim.image();
  fuzz::RecordServicePointers(sim);
  fuzz::RunDriver(sim, "SMRAM ranges from the HOB", [&] {
    (void)DRIVER_FN(image, LocateHobList)();
    DRIVER_FN(image, LearnSmramRanges)();
  });
  fuzz::RunDriver(sim, "SMRAM place test", [&] {
    while (!in.Done()) {
      const uint64_t address = in.U64();
      Check(image, smram, address, in.U64());
    }
    for (const auto &[base, length] : smram.value_or(Ranges{})) {
      for (const uint64_t at : {base - 1, base, base + length - 1, base + length}) {
        for (const uint64_t n : {uint64_t{1}, uint64_t{2}, length, uint64_t{0x48}}) Check(image, smram, at, n);
      }
    }
  });
  return 0;
}
