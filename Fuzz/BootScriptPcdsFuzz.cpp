// PcdBootScriptStateAddress and PcdBootScriptSmmStateAddress as DXE code before SMM
// ready-to-lock may have set them: 0, the earlier module's record, or in SMM an address
// in SMRAM (a record of zeros for the shared one) or outside it, at any offset, over any
// bytes. SMRAM that no module of the
// platform gave the driver (a block of SMM data here) must stay as it was; outside
// SMM the shared record's address is a trusted peer's and stays a record.
#include "FuzzHarness.h"
#include "Guid/BootScript.h"
#include "Host/S3Support/S3Platform.h"
#include "Host/S3Support/Scenario.h"

namespace {

constexpr uint64_t kSmmData = 0x1000;

struct Choice {
  uint8_t shared, smm;
  uint32_t sharedOffset, smmOffset;
  std::vector<uint8_t> smmBytes;
};

uint8_t Pattern(uint64_t i) { return static_cast<uint8_t>(0x5A ^ (i * 7)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::InputReader in(data, size);
  sim::Scenario s = fuzz::SmmBootScenario("fuzz-boot-script-pcds", in);
  const uint8_t steer = in.U8();
  s.Part<sim::S3Spec>().stateByEarlierModule = (steer & 1) != 0;
  s.Part<sim::S3Spec>().smmStateByEarlierModule = (steer & 2) != 0;
  s.Part<sim::S3Spec>().smmStateFilled = (steer & 4) != 0;
  Choice c{static_cast<uint8_t>(in.U8() % 4), static_cast<uint8_t>(in.U8() % 6), in.U32(), in.U32(),
           in.Bytes(sizeof(BOOT_SCRIPT_TABLE_STATE))};
  // Outside SMM the shared record is a trusted peer's and the SMM copy is not read.
  if (!s.inSmm) c = {static_cast<uint8_t>(c.shared % 2), 0, 0, 0, {}};
  c.smmBytes.resize(sizeof(BOOT_SCRIPT_TABLE_STATE), 0);

  uint8_t *smmData = nullptr;
  std::vector<uint8_t> before;
  const sim::BootRun run = fuzz::RequireCleanBoot(s, [&](sim::Simulation &sim) {
    sim::Platform &p = sim.platform();
    smmData = static_cast<uint8_t *>(p.memory.CarveSmram(kSmmData));
    if (smmData == nullptr) fuzz::Fail("SMRAM has no room");
    for (uint64_t i = 0; i < kSmmData; ++i) smmData[i] = Pattern(i);
    // Any 8-byte aligned offset, so the address may also run over the block's end or
    // straddle SMRAM's. (An unaligned record is a finding of its own: the driver reads the
    // record through its structure.)
    const uint64_t smramEnd = p.memory.Smram().front().base + p.memory.Smram().front().size;
    auto inSmram = [&](uint32_t offset) {
      return (offset & 0x80000000U) ? smramEnd - 8 * (1 + (offset & 7))
                                    : reinterpret_cast<uint64_t>(smmData) + (offset % kSmmData & ~uint64_t{7});
    };
    sim::PcdEntry *shared = p.pcd.Find(gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE_ADDRESS);
    sim::PcdEntry *smm = p.pcd.Find(gBootScriptPcdTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE_ADDRESS);
    if (shared == nullptr || smm == nullptr) fuzz::Fail("no boot script PCDs");
    if (c.shared == 1) shared->value = 0;
    if (c.shared >= 2) {
      // A record of zeros, so what the peers read there is no complaint of theirs.
      const uint64_t at =
          reinterpret_cast<uint64_t>(smmData) + (c.sharedOffset % (kSmmData - sizeof(BOOT_SCRIPT_TABLE_STATE)) & ~uint64_t{7});
      std::memset(reinterpret_cast<void *>(at), 0, sizeof(BOOT_SCRIPT_TABLE_STATE));
      shared->value = at;
    }
    switch (c.smm) {
      case 1: smm->value = 0; break;
      case 2: smm->value = inSmram(c.smmOffset); break;
      case 3: {
        // A zero first eight bytes is what a fresh copy looks like.
        const uint64_t at =
            reinterpret_cast<uint64_t>(smmData) + (c.smmOffset % (kSmmData - sizeof(BOOT_SCRIPT_TABLE_STATE)) & ~uint64_t{7});
        std::memset(reinterpret_cast<void *>(at), 0, 8);
        smm->value = at;
        break;
      }
      case 4: {
        uint8_t *outside = p.Find<sim::S3Platform>()->NewMemory(sizeof(BOOT_SCRIPT_TABLE_STATE));
        std::memcpy(outside, c.smmBytes.data(), c.smmBytes.size());
        smm->value = reinterpret_cast<uint64_t>(outside);
        break;
      }
      case 5: smm->value = shared->value; break;
      default: break;
    }
    before.assign(smmData, smmData + kSmmData);
  });
  for (uint64_t i = 0; i < kSmmData; ++i) {
    if (smmData[i] != before[i]) fuzz::Fail("SMRAM the driver does not own changed at " + sim::Hex(reinterpret_cast<uint64_t>(smmData) + i));
  }
  return 0;
}
