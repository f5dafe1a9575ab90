// dxe-sim sweep --attacks as a person or a script runs it: the exit status, the table's
// row naming the field and the caller with its replay line, the JSON, and the options
// it refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "SimTest.h"

namespace {

std::string Example(const std::string &file) { return simtest::SourcePath("Examples/" + file); }

TEST(AttackSweepCommand, ExitsOneNamingTheFieldAndCallerOfASucceedingAttack) {
  const simtest::DxeSimOutput out = simtest::RunDxeSim("sweep --attacks " + Example("s3-smm-restore-fails.toml"));
  EXPECT_EQ(out.status, 1) << out.text;
  EXPECT_NE(out.text.find("Attack sweep of \"s3-smm-restore-fails\""), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("smm_communication.buffer+32"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("BootScriptOnSmmBootEnd"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("replay: tamper = [{ target = \"smm_communication.buffer\", offset = 32"), std::string::npos)
      << out.text;
  EXPECT_NE(out.text.find(" failed\n"), std::string::npos);

  // A board whose driver code never runs in SMM or after the lock has nothing to attack.
  const simtest::DxeSimOutput none = simtest::RunDxeSim("sweep --attacks " + Example("default.toml"));
  EXPECT_EQ(none.status, 0) << none.text;
  EXPECT_NE(none.text.find("0 fields of memory others can change read, 0 attacks"), std::string::npos) << none.text;
}

TEST(AttackSweepCommand, JsonHasEveryFieldAndCase) {
  const std::string text = simtest::RunDxeSimStdout("sweep --attacks --json " + Example("s3-smm-legacy-boot.toml"));
  const nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j["scenario"], "s3-smm-legacy-boot");
  EXPECT_TRUE(j["listing"]["passed"].get<bool>());
  ASSERT_FALSE(j["fields"].empty());
  ASSERT_FALSE(j["cases"].empty());
  size_t failed = 0;
  for (const auto &c : j["cases"]) {
    EXPECT_TRUE(c["applied"].get<bool>()) << c.dump();
    EXPECT_EQ(c["replay"].get<std::string>().rfind("tamper = [{ target = ", 0), 0u) << c.dump();
    failed += c["passed"].get<bool>() ? 0 : 1;
  }
  EXPECT_EQ(j["failed"], failed);
  EXPECT_EQ(j["passed"], j["cases"].size() - failed);
}

TEST(AttackSweepCommand, RefusesPairsAndTheImage) {
  const simtest::DxeSimOutput pairs = simtest::RunDxeSim("sweep --attacks --pairs " + Example("default.toml"));
  EXPECT_EQ(pairs.status, 2);
  EXPECT_NE(pairs.text.find("--pairs excludes --attacks"), std::string::npos) << pairs.text;
  const simtest::DxeSimOutput image =
      simtest::RunDxeSim("sweep --attacks --image " + simtest::SourcePath("build/efi/DisplayConfigDxe.efi") + " " +
                         Example("default.toml"));
  EXPECT_EQ(image.status, 2);
  EXPECT_NE(image.text.find("--image is not supported"), std::string::npos) << image.text;
}

}  // namespace
