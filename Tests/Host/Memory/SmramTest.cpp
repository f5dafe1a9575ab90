// The platform's SMRAM as the driver and its peers meet it: the ranges a scenario
// declares, mapped by the host, listed in the SMRAM descriptor HOB, and the only
// place SMM pool comes from.
#include "Guid/SmramMemory.h"
#include "Library/Memory.h"
#include "Pi/Hob.h"
#include "SimTest.h"

namespace {

// The HOB's descriptors as (CpuStart, PhysicalSize); empty without the HOB.
std::vector<std::pair<uint64_t, uint64_t>> HobRanges(sim::Platform &p) {
  auto *hob = static_cast<const uint8_t *>(p.FindConfigurationTable(gEfiHobListGuid));
  for (; ReadLe16(hob) != EFI_HOB_TYPE_END_OF_HOB_LIST; hob += ReadLe16(hob + 2)) {
    if (ReadLe16(hob) != EFI_HOB_TYPE_GUID_EXTENSION || !sim::SameGuid(*reinterpret_cast<const EFI_GUID *>(hob + 8),
                                                                        gEfiSmmSmramMemoryGuid)) {
      continue;
    }
    const uint8_t *block = hob + sizeof(EFI_HOB_GUID_TYPE);
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (uint32_t i = 0; i < ReadLe32(block); ++i) {
      EFI_SMRAM_DESCRIPTOR d;
      std::memcpy(&d, block + offsetof(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor) + i * sizeof d, sizeof d);
      EXPECT_EQ(d.PhysicalStart, d.CpuStart);
      out.emplace_back(d.CpuStart, d.PhysicalSize);
    }
    return out;
  }
  return {};
}

TEST(Smram, DeclaredRangesAreListedAndBackSmmPool) {
  struct Case {
    const char *what;
    std::string toml;
    std::vector<uint64_t> sizes;
    bool hob;
  };
  const Case cases[] = {
      {"the built-in TSEG", "", {0x800000}, true},
      {"two ranges", "[[smm.smram]]\nbase = 0x7E000000\nsize = 0x1000\n[[smm.smram]]\nbase = 0x7E100000\nsize = 0x20000\n",
       {0x1000, 0x20000}, true},
      {"no HOB", "smram_hob = false\n", {0x800000}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::Scenario s = simtest::Toml("[smm]\nin_smm = true\n" + c.toml);
    sim::Simulation sim(s);
    sim::Platform &p = sim.platform();
    ASSERT_EQ(p.memory.Smram().size(), c.sizes.size());
    std::vector<std::pair<uint64_t, uint64_t>> mapped;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(p.memory.Smram()[i].size, c.sizes[i]);
      mapped.emplace_back(p.memory.Smram()[i].base, p.memory.Smram()[i].size);
    }
    EXPECT_EQ(HobRanges(p), c.hob ? mapped : decltype(mapped){});
    // SMM pool, filling the first range and going on in the next; each block has pages
    // of its own and ends where its last page does.
    std::vector<uint64_t> pool;
    void *bootPool = nullptr;
    sim.Run("test", [&] {
      for (int i = 0; i < 3; ++i) {
        VOID *buffer = nullptr;
        EXPECT_EQ(p.smst.SmmAllocatePool(EfiRuntimeServicesData, 0x800, &buffer), EFI_SUCCESS);
        pool.push_back(reinterpret_cast<uint64_t>(buffer));
        EXPECT_TRUE(p.memory.InSmram(pool.back(), 0x800)) << i;
      }
      EXPECT_EQ(p.bootServices.AllocatePool(EfiBootServicesData, 16, &bootPool), EFI_SUCCESS);
    });
    for (uint64_t a : pool) EXPECT_EQ((a + 0x800) % EFI_PAGE_SIZE, 0u);
    if (c.sizes.size() == 2) {
      EXPECT_EQ(pool[1], mapped[1].first + 0x800) << "the first range is full after one";
    }
    EXPECT_FALSE(p.memory.TouchesSmram(reinterpret_cast<uint64_t>(bootPool), 16));
  }
}

TEST(Smram, FullSmramRefusesSmmPool) {
  sim::Simulation sim(simtest::Toml("[[smm.smram]]\nbase = 0x7E000000\nsize = 0x1000\n"));
  sim.Run("test", [&] {
    VOID *buffer = nullptr;
    EXPECT_EQ(sim.platform().smst.SmmAllocatePool(EfiRuntimeServicesData, 0x1001, &buffer), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(sim.platform().smst.SmmAllocatePool(EfiRuntimeServicesData, 0x1000, &buffer), EFI_SUCCESS);
  });
}

}  // namespace
