// The S3 scenario keys and the report's S3 keys, as a script reading dxe-sim sees them.
#include "Host/Record/Digest.h"

#include <nlohmann/json.hpp>

#include "Host/Report/Report.h"
#include "Host/S3Support/S3Platform.h"
#include "S3Support/S3Fixture.h"

namespace {

TEST(S3Scenario, ReportDecodesRecordLockBoxesAndMessages) {
  const sim::Scenario s = sim::LoadScenarioText(R"(
[smm]
in_smm = true
[boot_script]
state = "earlier-module"
table = "AA 00 0D 00 00 00 00 00 00 00 00 00 00"
[smm_communication]
descriptor_size = 40
[[smm_communication.region]]
type = 4
[[smm_communication.region]]
type = 7
pages = 2
[boot]
events = ["AppendBootScript", "DxeSmmReadyToLock", "SmmReadyToLock", "SmmLegacyBoot"]
)");
  const sim::BootRun run = sim::RunBoot(s);
  const nlohmann::json j = sim::ReportJson(run, false);
  const auto &state = j["boot_script_state"];
  EXPECT_EQ(state["record"]["table_length"], 13);
  EXPECT_EQ(state["record"]["locked"], 1) << "SMM ready-to-lock locks the shared record";
  EXPECT_EQ(state["smm_copy"]["locked"], 1);
  EXPECT_EQ(state["smm_copy"]["is_smm_copy"], 1);
  EXPECT_EQ(state["smm_copy"]["boot_time_length"], 16);
  EXPECT_EQ(state["smm_copy"]["restored_copy"], 0);
  EXPECT_EQ(state["pcd"]["0x30001"], state["smm_copy"]["address"]);
  std::vector<std::string> names;
  for (const auto &b : j["lockboxes"]) names.push_back(b["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"gBootScriptDataLockBoxGuid", "gBootScriptTableBaseLockBoxGuid",
                                             "gBootScriptBootTimeLockBoxGuid", "gBootScriptSmmStateLockBoxGuid"}));
  EXPECT_EQ(j["lockboxes"][3]["bytes"].get<std::string>().substr(42, 2), "01") << "RestoredCopy in the saved image";
  ASSERT_EQ(j["lockbox_messages"].size(), 8u);
  for (const auto &m : j["lockbox_messages"]) {
    EXPECT_EQ(m["location"], "region 1");
    EXPECT_EQ(m["return_status"], "EFI_SUCCESS");
  }
  EXPECT_EQ(j["lockbox_messages"][1]["command_name"], "set-attributes");
  EXPECT_EQ(j["lockbox_messages"][1]["attributes"], "0x1");
  EXPECT_TRUE(j["leaks"].empty());
}

// Another module that appends nothing, and an earlier SMM module's filled copy with an
// empty table: the table keeps its length, no byte of it is copied from anywhere (the
// sanitizer build sees a copy from no buffer).
TEST(S3Scenario, AnEmptyTableAppendsAndFillsNothing) {
  const sim::Scenario s = sim::LoadScenarioText(R"(
[smm]
in_smm = true
[boot_script]
state = "earlier-module"
smm_state = "earlier-module-filled"
table = ""
table_length = 0
[boot]
events = ["AppendBootScript", "AppendBootScript", "DxeSmmReadyToLock"]
)");
  const sim::BootRun run = sim::RunBoot(s);
  ASSERT_FALSE(run.sim->abort) << run.sim->abort->detail;
  const nlohmann::json j = sim::ReportJson(run, false);
  EXPECT_EQ(j["boot_script_state"]["record"]["table_length"], 0) << j["boot_script_state"].dump();
}

TEST(S3Scenario, MalformedKeysAreNamed) {
  // A value outside the known set, a number out of range, two keys that contradict each other, an
  // unknown key and a value of the wrong type. A key inside a list must be named with its index.
  const std::pair<const char *, const char *> cases[] = {
      {"[boot_script]\nstate = \"later\"\n", "boot_script.state"},
      {"[boot_script]\ntable_pages = 0\n", "boot_script.table_pages"},
      {"[boot_script]\npcds = false\nstate = \"earlier-module\"\n", "boot_script.state"},
      {"[[smm_communication.region]]\npage = 1\n", "smm_communication.region[0].page"},
      {"[smm_communication]\nprotocol = 1\n", "smm_communication.protocol"},
  };
  for (const auto &[text, key] : cases) {
    try {
      (void)sim::LoadScenarioText(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const sim::ScenarioError &e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
}

}  // namespace

namespace {

TEST(S3Scenario, Sha256KnownAnswers) {
  const std::pair<std::string, const char *> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first padding block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto &[text, expected] : cases) {
    nlohmann::json j;
    // The hash is reached through the dump that writes it, with the size passed on its own, so the
    // empty text hashes zero bytes.
    sim::DumpBytes(j, text.data(), text.size(), false);
    EXPECT_EQ(j["sha256"], expected) << text;
  }
}

// A lock box of many pages shows its first bytes, its length and the digest of all of
// it; asked for, every byte.
TEST(S3Scenario, LargeLockBoxesAreDumpedAsAPrefixAndADigest) {
  const sim::Scenario s = sim::LoadScenarioText(R"(
[smm]
in_smm = true
[boot_script]
state = "earlier-module"
table = "AA 00 0D 00 00 00 00 00 00 00 00 00 00"
table_pages = 16
[[smm_communication.region]]
type = 4
[boot]
events = ["AppendBootScript", "DxeSmmReadyToLock", "SmmReadyToLock"]
)");
  sim::BootRun run = sim::RunBoot(s);
  const sim::LockBox *big = nullptr;
  for (const sim::LockBox &b : run.sim->platform().Find<sim::S3Platform>()->lockBoxes) {
    if (big == nullptr || b.bytes.size() > big->bytes.size()) big = &b;
  }
  ASSERT_NE(big, nullptr);
  ASSERT_GT(big->bytes.size(), sim::kDumpPrefix);
  nlohmann::json whole;
  sim::DumpBytes(whole, big->bytes.data(), big->bytes.size(), true);

  auto boxOf = [&](const nlohmann::json &j) {
    for (const auto &b : j["lockboxes"]) {
      if (b["length"] == big->bytes.size()) return b;
    }
    return nlohmann::json();
  };
  const nlohmann::json prefix = boxOf(sim::ReportJson(run, false));
  EXPECT_EQ(prefix["bytes"].get<std::string>().size(), 2 * sim::kDumpPrefix);
  EXPECT_EQ(prefix["bytes_shown"], sim::kDumpPrefix);
  EXPECT_EQ(whole["bytes"].get<std::string>().substr(0, 2 * sim::kDumpPrefix), prefix["bytes"]);
  EXPECT_EQ(prefix["sha256"], whole["sha256"]);
  run.fullBytes = true;
  const nlohmann::json all = boxOf(sim::ReportJson(run, false));
  EXPECT_EQ(all["bytes"], whole["bytes"]);
  EXPECT_EQ(all["bytes"].get<std::string>().size(), 2 * big->bytes.size());
}

// An SMM copy an earlier module already filled keeps its own table at SMM ready-to-lock:
// the driver copies the boot-time record over an empty copy only.
TEST(S3Scenario, AnSmmCopyAlreadyFilledKeepsItsTable) {
  // Has no [boot_script] section, so that each run below can append its own.
  const std::string common = R"(
[smm]
in_smm = true
[boot]
events = ["SmmReadyToLock"]
)";
  const sim::BootRun filled = sim::RunBoot(sim::LoadScenarioText(common + R"(
[boot_script]
smm_state = "earlier-module-filled"
table = "AA 00 0D 00 00 00 00 00 00 00 00 00 00 01 02 03"
)"));
  const nlohmann::json f = sim::ReportJson(filled, false)["boot_script_state"]["smm_copy"];
  // Checked first because reading a missing key from a const JSON object is undefined.
  ASSERT_TRUE(f.contains("table_base")) << f.dump();
  EXPECT_NE(f["table_base"], "0x0");
  // The 13-byte header record and the three bytes 01 02 03 behind it.
  EXPECT_EQ(f["table_length"], 16);
  EXPECT_EQ(f["table_pages"], 1);
  EXPECT_EQ(f["is_smm_copy"], 1);

  // The contrast: an empty copy, with no earlier boot-time table and no append event to make one.
  // Base and length stay 0, yet the copy is still marked as the SMM one.
  const sim::BootRun empty = sim::RunBoot(sim::LoadScenarioText(common + "[boot_script]\nsmm_state = \"earlier-module\"\n"));
  const nlohmann::json e = sim::ReportJson(empty, false)["boot_script_state"]["smm_copy"];
  EXPECT_EQ(e["table_base"], "0x0") << e.dump();
  EXPECT_EQ(e["table_length"], 0);
  EXPECT_EQ(e["is_smm_copy"], 1);
}

}  // namespace
