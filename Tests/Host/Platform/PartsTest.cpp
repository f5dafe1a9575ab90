// An area's state is a part of its platform: found by its type, made once, and absent
// where the area built none.
#include <utility>

#include "Host/FlashMap/FlashImage.h"
#include "SimTest.h"

using namespace sim;
using namespace simtest;

TEST(PlatformParts, AModelPartIsThereOnlyWhereTheAreaBuiltIt) {
  const Simulation without(Toml("[flash]\npresent = false\n"));
  EXPECT_EQ(without.platform().Find<FlashImage>(), nullptr) << "a flash that is not present has no image";
  const Simulation with(DefaultScenario());
  const FlashImage *flash = with.platform().Find<FlashImage>();
  ASSERT_NE(flash, nullptr);
  EXPECT_EQ(&with.platform().Part<FlashImage>(), flash);
  EXPECT_NE(flash->base, 0u);
}

TEST(PlatformParts, ARecordIsMadeOnceAndBelongsToItsPlatform) {
  struct Record {
    int seen = 0;
  };
  Simulation first(DefaultScenario());
  Platform &p = first.platform();
  EXPECT_EQ(p.Find<Record>(), nullptr);
  EXPECT_THROW((void)std::as_const(p).Part<Record>(), std::logic_error) << "read before its area made it";
  p.Part<Record>().seen = 3;
  EXPECT_EQ(p.Part<Record>().seen, 3) << "the same record on every use";
  EXPECT_EQ(&std::as_const(p).Part<Record>(), p.Find<Record>());
  const Simulation second(DefaultScenario());
  EXPECT_EQ(second.platform().Find<Record>(), nullptr) << "the next boot starts without it";
}
