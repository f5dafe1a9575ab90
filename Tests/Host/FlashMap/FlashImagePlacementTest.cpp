// The flash image at its real address when the host allows it, else elsewhere with the
// map's FlashBaseAddress following it; the driver finds its regions either way.
#include "FlashMap/FlashFixture.h"
#include "Host/FlashMap/FlashImage.h"
#include "Library/FlashMapLib.h"
#include "Tests/DriverGlobals.h"

TEST(FlashImagePlacement, ARelocatedImageCarriesItsMapAlong) {
  const sim::Scenario s = sim::DefaultScenario();
  // The first image takes the real address when the host has it free (a sanitizer's
  // shadow memory may hold it); either way the second one can only go elsewhere.
  sim::Simulation first(s);
  if (first.platform().Find<sim::FlashImage>()->atRealAddress) {
    EXPECT_EQ(first.platform().Find<sim::FlashImage>()->base, 0xFF000000u);
  }

  sim::Simulation second(s);
  const sim::FlashImage &flash = *second.platform().Find<sim::FlashImage>();
  ASSERT_FALSE(flash.atRealAddress);
  EXPECT_TRUE(flash.mapRewritten);
  ASSERT_EQ(second.Start().outcome, sim::Outcome::Completed);
  UINT64 recordedBase = 0;
  second.Run("base", [&] { recordedBase = DRIVER_FN(second.image(), FlashMapGetBaseAddress)(); });
  EXPECT_EQ(recordedBase, flash.base);
  EXPECT_EQ(DRIVER_VAR(second.image(), mVolumeDataAddress), flash.base + 0x100000 + 0x48);
  EXPECT_EQ(DRIVER_VAR(second.image(), mNullIdRegionBase), flash.base);
  uint8_t sum = 0;
  for (size_t i = 0; i < sizeof(FLASH_DEVICE_MAP_HEADER); ++i) {
    sum = static_cast<uint8_t>(sum + reinterpret_cast<const uint8_t *>(flash.mapAddress)[i]);
  }
  EXPECT_EQ(sum, 0) << "the rewritten header still sums to 0";
}

// The image the platform before left mapped stands in nobody's way: a board without it
// may take its pages, and a board with other bytes there sees its own.
TEST(FlashImagePlacement, TheImageLeftMappedGivesWay) {
  auto leaveTheDefaultImage = [] {
    sim::Simulation before(sim::DefaultScenario());
    return before.platform().Find<sim::FlashImage>()->atRealAddress;
  };
  if (!leaveTheDefaultImage()) GTEST_SKIP() << "the host holds the flash's real address";

  {
    sim::Simulation noFlash(sim::LoadScenarioText("[flash]\npresent = false\n"));
    EFI_PHYSICAL_ADDRESS at = 0xFF000000;
    noFlash.Run("pages", [&] {
      EXPECT_EQ(noFlash.platform().bootServices.AllocatePages(AllocateAddress, EfiBootServicesData, 1, &at),
                EFI_SUCCESS);
    });
  }

  ASSERT_TRUE(leaveTheDefaultImage());
  sim::Simulation other(sim::LoadScenarioText("[flash]\nsize = 0x1000000\n[flash.map]\n"));
  const sim::FlashImage &flash = *other.platform().Find<sim::FlashImage>();
  ASSERT_TRUE(flash.atRealAddress);
  EXPECT_EQ(flash.Data()[0x100000], 0xFF) << "the main volume the platform before had is still there";
}
