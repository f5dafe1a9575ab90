// dxe-sim sfdp on a dump, and the flash keys of a scenario as a person writes them.
#include <nlohmann/json.hpp>

#include <fstream>

#include "Host/Report/Report.h"
#include "SimTest.h"
#include "SpiFlashTestSupport.h"

namespace {

// The exit status comes first and the captured text second, the order in which the tests unpack
// the pair.
std::pair<int, std::string> DxeSim(const std::string &arguments) {
  const simtest::DxeSimOutput o = simtest::RunDxeSim(arguments);
  return {o.status, o.text};
}

TEST(SfdpCommand, ReportsWhatTheDriverDerivedFromTheExampleDump) {
  const auto [status, text] = DxeSim("sfdp --json " + std::string(DXE_SOURCE_DIR) + "/Examples/sfdp-16mib.bin");
  ASSERT_EQ(status, 0) << text;
  const nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j["status"], "EFI_SUCCESS");
  EXPECT_EQ(j["size"], 0x1000000);
  EXPECT_EQ(j["size_code"], 8);
  EXPECT_EQ(j["block_size"], 0x1000);
  EXPECT_EQ(j["block_count"], 0x1000);
  EXPECT_EQ(j["erase_4k_opcode"], "0x20");
  // The driver keeps these in its own memory: the platform cannot see them.
  EXPECT_TRUE(j["erase_64k_opcode"].is_null());
  EXPECT_TRUE(j["sfdp_valid"].is_null());
  EXPECT_EQ(j["page_write"], true);
  EXPECT_EQ(j["nv_block_protect"], true);
  EXPECT_EQ(j["decode"]["parameter_headers"][0]["table_pointer"], "0x000030");
  // The commands sent: the header, then the table at its address, most significant byte first.
  ASSERT_EQ(j["spi_transactions"].size(), 2u);
  EXPECT_EQ(j["spi_transactions"][0]["tx"], "00000000");
  EXPECT_EQ(j["spi_transactions"][1]["tx"], "00003000");
  EXPECT_TRUE(j["misuse"].empty()) << j["misuse"].dump();
}

TEST(SfdpCommand, DumpWithoutSignatureAndMissingFile) {
  const std::string path = std::string(DXE_BUILD_DIR) + "/not-sfdp.bin";
  std::ofstream(path, std::ios::binary) << std::string(64, '\xFF');
  const auto [status, text] = DxeSim("sfdp --json " + path);
  ASSERT_EQ(status, 1) << text;
  const nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j["status"], "EFI_UNSUPPORTED");
  EXPECT_NE(j["warnings"].dump().find("no \\\"SFDP\\\" signature"), std::string::npos) << j["warnings"];
  EXPECT_EQ(DxeSim("sfdp /nonexistent/dump.bin").first, 2);
}

TEST(FlashScenarioKeys, ErrorsNameTheKey) {
  // The key must name the full path to the value, with array tables counted from zero, and it is
  // also expected when the value is absent, as with the token of flash_part[0].
  const std::pair<const char *, const char *> cases[] = {
      {"[spi_flash]\nsfdp = \"no-such-file.bin\"\n", "spi_flash.sfdp"},
      {"[psp]\nhold_polls = -1\n", "psp.hold_polls"},
      {"[cpu]\nsignature = \"x\"\n", "cpu.signature"},
      {"[[flash_part]]\ninterface_type = 3\n", "flash_part[0].token"},
      {"[[flash_part]]\ntoken = 1\ncommands = \"00 01 02 03 04 05 06 07 08 09 0A 0B 0C\"\n", "flash_part[0].commands"},
      {"[parallel_flash]\nmethod = \"toggle\"\n", "parallel_flash.method"},
      {"[spi_flash]\nbogus = 1\n", "spi_flash.bogus"},
  };
  for (const auto &[toml, key] : cases) {
    try {
      (void)sim::LoadScenarioText(toml, "test");
      // Reached only when the load returned without throwing; the failure is recorded and the loop
      // goes on to the next text.
      ADD_FAILURE() << "accepted: " << toml;
    } catch (const sim::ScenarioError &e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
}

// The record of the active part is read where a runtime image registers its address;
// a boot-service image hands the platform no way to it.
TEST(FlashReport, JsonCarriesTheFlashKeys) {
  const std::string example = std::string(DXE_SOURCE_DIR) + "/Examples/catalogue-three-parts.toml";
  sim::Scenario runtime = sim::LoadScenarioFile(example);
  runtime.runtimeImage = true;
  const nlohmann::json seen = sim::ReportJson(sim::RunBoot(runtime), false);
  EXPECT_EQ(seen["flash_part"]["record"]["info1"], "MX25L12835F");
  EXPECT_EQ(seen["flash_part"]["record"]["reserved"], "0xFFFF");

  const auto [status, text] = DxeSim("run --json " + example);
  ASSERT_EQ(status, 0) << text;
  const nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j["flash_part"]["selected_token"], "0x00000002");
  EXPECT_EQ(j["flash_part"]["tokens_tried"], nlohmann::json({"0x00000001", "0x00000002"}));
  EXPECT_TRUE(j["flash_part"]["record"].is_null());
  EXPECT_TRUE(j["flash_part"]["sfdp_valid"].is_null());
  ASSERT_EQ(j["spi_transactions"].size(), 2u);
  EXPECT_EQ(j["spi_transactions"][1]["rx"], "C22018");
  ASSERT_EQ(j["smi_control"].size(), 2u);
  EXPECT_EQ(j["smi_control"][0]["during"], "0x80000100");
  EXPECT_TRUE(j["flash_misuse"].empty());
}

}  // namespace

// Parts described to the image tool, as the driver takes them: what it cannot use is
// a warning with its reason and exit status 1; a sound part decodes with no warning.
TEST(SfdpCommand, WarnsAboutWhatTheDriverCannotUse) {
  struct Case {
    const char *description;
    int status;
    const char *expect;  // in the text output
  } cases[] = {
      {"", 0, "erase type 3: 65536 bytes, opcode 0xD8"},
      {"--density 32MiB --address-bytes 3or4 --header 0xFF84:2 --header 0xC2:4", 0,
       "header 2: 0x00C2 vendor table of manufacturer 0xC2"},
      {"--address-bytes 4", 0, "address bytes: 4-byte only"},
      {"--erase 64K:0xD8", 1, "no 4 KB erase: the block size stays 0"},
      {"--table-pointer 0x100 --header 0xFF84:2", 0, "header 0: 0xFF00 basic flash parameter table, revision 1.6, 9 dwords at 0x000100"},
      {"--table-pointer 0x100 --cut 0x110", 1, "the basic table is cut short: the driver reads 36 bytes from 0x000100"},
      {"--cut 64", 1, "the basic table is cut short: the driver reads 36 bytes from 0x30"},
      {"--table-dwords 1", 1, "the basic table has 1 dwords"},
      {"--cut 0", 1, "the file is empty"},
  };
  for (const Case &c : cases) {
    const std::string path = std::string(DXE_BUILD_DIR) + "/described-sfdp.bin";
    const std::string make =
        "python3 " + std::string(DXE_SOURCE_DIR) + "/Tools/make-sfdp-image.py " + path + " " + c.description;
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const auto [status, text] = DxeSim("sfdp " + path);
    EXPECT_EQ(status, c.status) << c.description << "\n" << text;
    EXPECT_NE(text.find(c.expect), std::string::npos) << c.description << "\n" << text;
    EXPECT_EQ(text.find('{'), std::string::npos) << "no raw JSON in the text output\n" << text;
    EXPECT_EQ(text.find("mSfdp"), std::string::npos) << text;
    if (c.status == 0) {
      EXPECT_EQ(text.find("Warnings:"), std::string::npos) << c.description << "\n" << text;
    }
  }
}
