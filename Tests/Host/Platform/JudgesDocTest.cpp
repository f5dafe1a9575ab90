#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Host/Platform/Misuse.h"

namespace {

// A flag a user cannot look up is one they cannot weigh: every check has its row in
// docs/judges.md, with what it refuses and where the rule comes from.
TEST(JudgesDoc, EveryCheckHasItsRow) {
  std::ifstream in(std::string(DXE_SOURCE_DIR) + "/docs/judges.md");
  ASSERT_TRUE(in) << "docs/judges.md";
  std::stringstream doc;
  doc << in.rdbuf();
  for (const sim::MisuseCheck &c : sim::kMisuseChecks) {
    EXPECT_NE(doc.str().find("| `" + std::string(c.name) + "` |"), std::string::npos) << c.name;
  }
}

}  // namespace
