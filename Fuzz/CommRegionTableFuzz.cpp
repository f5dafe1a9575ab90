// The SMM communication region table as the platform publishes it outside SMRAM: any
// descriptor size, entries of any type and page count, an entry count that may claim
// more entries than the table holds, and entries whose PhysicalStart names SMRAM (a
// block of SMM data that no message may overwrite). Such an entry is no communication
// region, so the judge expects the messages in the first entry that is one, or local.
#include <algorithm>

#include "FuzzHarness.h"
#include "Protocol/SmmCommunication.h"
#include "Host/S3Support/S3Platform.h"
#include "Host/S3Support/Scenario.h"

namespace {

constexpr uint64_t kSmmData = 0x2000;
constexpr size_t kHeader = 16;
// As far as a reader walks the table.
constexpr uint64_t kWalkedBytes = uint64_t{sim::kRegionTableWalked} * sim::kLongestRegionDescriptor;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::InputReader in(data, size);
  sim::Scenario s = fuzz::SmmBootScenario("fuzz-comm-region-table", in);
  s.Part<sim::S3Spec>().descriptorSize = in.U8();
  const unsigned entries = in.U8() % 6;
  std::vector<bool> inSmram;
  s.Part<sim::S3Spec>().regions.clear();
  for (unsigned i = 0; i < entries; ++i) {
    const uint8_t shape = in.U8();
    sim::CommRegionSpec r;
    r.type = (shape & 1) ? in.U32() : EfiConventionalMemory;
    r.pages = (shape >> 1) % 3;
    s.Part<sim::S3Spec>().regions.push_back(r);
    inSmram.push_back(s.inSmm && (shape & 0x80) != 0);  // outside SMM the platform's table is honest
  }
  const uint8_t extra = in.U8();
  const uint32_t claimed = (extra & 0x80) ? in.U32() : entries + extra % 4;

  uint8_t *smmData = nullptr;
  std::vector<uint8_t> before;
  const sim::BootRun run = fuzz::RequireCleanBoot(s, [&](sim::Simulation &sim) {
    sim::Platform &p = sim.platform();
    const auto *built = static_cast<const uint8_t *>(p.FindConfigurationTable(gSmmCommunicationRegionTableGuid));
    if (built == nullptr) fuzz::Fail("no region table");
    // A table claiming more entries than it was built with holds them as zeros (reserved
    // memory), as far as the driver walks: its first 16 of at most 256 bytes.
    uint8_t *table = p.Find<sim::S3Platform>()->NewMemory(kHeader + kWalkedBytes);
    std::memset(table, 0, kHeader + kWalkedBytes);
    std::memcpy(table, built, kHeader + std::min<uint64_t>(entries * uint64_t{s.Part<sim::S3Spec>().descriptorSize}, kWalkedBytes));
    p.SetConfigurationTable(gSmmCommunicationRegionTableGuid, table);
    std::memcpy(table + 4, &claimed, 4);
    smmData = static_cast<uint8_t *>(p.memory.CarveSmram(kSmmData));
    if (smmData == nullptr) fuzz::Fail("SMRAM has no room");
    for (uint64_t i = 0; i < kSmmData; ++i) smmData[i] = static_cast<uint8_t>(0xA5 ^ i);
    std::vector<sim::S3Platform::Region> &regions = p.Find<sim::S3Platform>()->regions;
    const uint64_t stride = s.Part<sim::S3Spec>().descriptorSize;
    // The driver walks what the header claims, and so does the contract.
    if (claimed < regions.size()) regions.resize(claimed);
    for (size_t i = entries; i-- != 0;) {
      if (!inSmram[i] || stride < 16 || i >= regions.size()) continue;
      const uint64_t start = reinterpret_cast<uint64_t>(smmData) + (i % 2) * EFI_PAGE_SIZE;
      std::memcpy(table + kHeader + i * stride + 8, &start, 8);
      regions.erase(regions.begin() + static_cast<long>(i));
    }
    before.assign(smmData, smmData + kSmmData);
  });
  for (uint64_t i = 0; i < kSmmData; ++i) {
    if (smmData[i] != before[i]) {
      fuzz::Fail("SMRAM named by the region table changed at " + sim::Hex(reinterpret_cast<uint64_t>(smmData) + i));
    }
  }
  return 0;
}
