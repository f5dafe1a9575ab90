/*
 * Boots the default scenario and expects no abort to be recorded.
 */
#include <gtest/gtest.h>

#include "Host/Simulation.h"

TEST(Smoke, DefaultBootCompletes) {
  sim::BootRun run = sim::RunBoot(sim::DefaultScenario());
  EXPECT_FALSE(run.sim->abort);
}
