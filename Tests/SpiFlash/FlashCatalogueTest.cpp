// The catalogue walk at start-up, seen from the PCD database (entries looked up, the
// token stored), the SPI bus and the record the driver ends with.
#include "Host/Report/Report.h"

#include <nlohmann/json.hpp>

#include "Host/Report/Status.h"
#include "Host/FlashMap/FlashImage.h"
#include "Host/SpiFlash/Record.h"
#include "Protocol/Pcd.h"
#include "SpiFlashTestSupport.h"
#include "Tests/DriverGlobals.h"

using namespace spitest;

namespace {

// A runtime image: it registers the address of its record, where the report reads it.
sim::Scenario RuntimeImage(sim::Scenario s) {
  s.runtimeImage = true;
  return s;
}

struct Boot {
  explicit Boot(const std::string &toml) : sim(RuntimeImage(FlashScenario(toml))) {
    const sim::RunResult r = sim.Start();
    EXPECT_EQ(r.outcome, sim::Outcome::Completed) << r.detail;
    view = sim::ReadFlashPart(sim);
  }
  sim::Simulation sim;
  sim::FlashPartView view;
};

std::string Part(uint64_t token, uint32_t id, const std::string &extra = "", int type = 3) {
  char buf[160];
  snprintf(buf, sizeof buf, "[[flash_part]]\ntoken = 0x%llx\ninterface_type = %d\nid = 0x%x\n",
           static_cast<unsigned long long>(token), type, id);
  return buf + extra;
}
constexpr uint32_t kFitted = 0x001840EF;  // the part answers EF 40 18
const std::string kPart = "[spi_flash]\njedec_id = \"EF 40 18\"\n";

TEST(FlashCatalogue, WalkOrderStoredTokenAndFallback) {
  struct {
    const char *name;
    std::string toml;
    std::vector<uint64_t> tried;
    uint64_t stored;
  } cases[] = {
      {"only the stored-token PCD and the generic entry", kPart + "[flash_catalogue]\n", {0x12345678}, 0x12345678},
      {"stored 7 identifies at once",
       kPart + "[flash_catalogue]\nselected_token = 7\n" + Part(5, kFitted) + Part(7, kFitted), {7}, 7},
      {"stored 7 fails, 8 fails, 9 identifies; 5 is not tried",
       kPart + "[flash_catalogue]\nselected_token = 7\n" + Part(5, kFitted) + Part(7, 1) + Part(8, 2) + Part(9, kFitted),
       {7, 8, 9}, 9},
      {"first fitted entry wins", kPart + "[flash_catalogue]\n" + Part(1, 1) + Part(2, kFitted) + Part(3, kFitted), {1, 2}, 2},
      {"stored generic fails, the rest follow, then the generic again",
       "[spi_flash]\nsfdp = \"none\"\njedec_id = \"EF 40 18\"\n[flash_catalogue]\nselected_token = 0x12345678\n" +
           Part(1, kFitted) + "[[flash_part]]\ntoken = 0x12345678\n" + Part(2, 3) + Part(3, 4),
       {0x12345678, 2, 3, 0x12345678}, 0x12345678},
  };
  for (const auto &c : cases) {
    Boot b(c.toml);
    EXPECT_EQ(b.view.tokensTried, c.tried) << c.name;
    EXPECT_EQ(b.view.selectedToken, c.stored) << c.name;
    EXPECT_TRUE(b.sim.platform().Part<sim::SpiFlashRecord>().misuse.empty()) << c.name << ": " << b.sim.platform().Part<sim::SpiFlashRecord>().misuse.front();
  }
}

TEST(FlashCatalogue, GenericEntryDiscoveredWhenNothingElseFits) {
  Boot b(kPart + "[flash_catalogue]\n" + Part(1, 0x00112233));
  EXPECT_EQ(b.view.selectedToken, 0x12345678u);
  ASSERT_TRUE(b.view.record && b.view.spi);
  EXPECT_EQ(b.view.record->Id, GENERIC_FLASH_PART_ID);
  EXPECT_EQ(b.view.record->SizeCode, 8);
  EXPECT_EQ(b.view.record->Reserved, 0xFFFF);
  EXPECT_EQ(DRIVER_VAR(b.sim.image(), mSfdpValid), 1);
  EXPECT_EQ(DRIVER_VAR(b.sim.image(), mSfdpErase64KOpcode), 0xD8);
}

// Entries that cannot be loaded are passed over without touching the flash; the
// record keeps the last candidate that was loaded.
TEST(FlashCatalogue, SkippedEntriesLeaveTheRecordAndTheFlashAlone) {
  Boot b(kPart + "[flash_catalogue]\ngeneric = false\n" + Part(1, 0x00AABBCC, "block_count = 0x400\n") +
         Part(2, kFitted, "", 5) + Part(3, kFitted, "has_interface = false\n"));
  EXPECT_EQ(b.view.tokensTried, (std::vector<uint64_t>{1, 2, 3, 0x12345678}));
  EXPECT_EQ(b.view.selectedToken, 0x12345678u);
  EXPECT_EQ(b.sim.platform().Part<sim::SpiFlashRecord>().smiHolds.size(), 1u) << "only entry 1 held the flash";
  ASSERT_TRUE(b.view.record);
  EXPECT_EQ(b.view.record->Id, 0x00AABBCCu);
  EXPECT_EQ(b.view.record->BlockCount, 0x400);
  EXPECT_EQ(b.view.record->SizeCode, 6) << "0x10 blocks of 256 x 0x400: 4 MiB";
}

TEST(FlashCatalogue, Type2EntryIsLoadedButNotIdentified) {
  Boot b(kPart + "[flash_catalogue]\ngeneric = false\n[[flash_part]]\ntoken = 4\ninterface_type = 2\nid = 0xB5BF\n");
  ASSERT_TRUE(b.view.record);
  EXPECT_EQ(b.view.record->InterfaceType, 2u);
  ASSERT_TRUE(b.view.parallel);
  EXPECT_EQ(b.view.parallel->CommandAddressA, 0xFFF05555u);
  EXPECT_EQ(b.sim.platform().Part<sim::SpiFlashRecord>().smiHolds.size(), 1u);
  EXPECT_TRUE(b.sim.platform().Part<sim::SpiFlashRecord>().transactions.empty());
  EXPECT_EQ(b.view.selectedToken, 0x12345678u);
}

TEST(FlashCatalogue, InfoValuesCutOrPaddedTo32) {
  const std::string forty = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcd";
  Boot b(kPart + "[flash_catalogue]\n" + Part(1, kFitted, "info1 = \"" + forty + "\"\ninfo2 = \"W25Q1\"\n"));
  ASSERT_TRUE(b.view.record);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.view.record->Info1), 32), forty.substr(0, 32));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.view.record->Info2), 5), "W25Q1");
  for (int i = 5; i < 32; ++i) EXPECT_EQ(b.view.record->Info2[i], 0) << i;
}

// Over-long values are cut to their staging space, short ones land in cleared storage:
// nothing of an earlier candidate or of a neighbouring buffer shows through.
TEST(FlashCatalogue, StagingIsClearedAndNeverOverrun) {
  std::string longMain = "main_bytes = \"03 00 00 00 EF 40 18 00 00 00 00 00 10 00 00 10";
  for (int i = 0; i < 150; ++i) longMain += " 5A";
  longMain += "\"\n";
  std::string longInterface = "interface_bytes = \"00 00 00 00 9F 20 00 00 00 00 00 00 00 00 00 00 00 00 00 00 03";
  for (int i = 21; i < 120; ++i) longInterface += " A5";
  longInterface += "\"\n";
  // Entry 1 (not fitted) fills every staging byte; entry 2 is short and fitted.
  Boot b(kPart + "[flash_catalogue]\n" + Part(1, 0x00010203, longInterface + "info1 = \"first candidate\"\n") +
         Part(2, 0, longMain + "interface_bytes = \"00 00 00 00 9F 20 00 00 00 00 00 00 00 00 00 00 00 00 00 00 03\"\n"));
  EXPECT_EQ(b.view.selectedToken, 2u);
  ASSERT_TRUE(b.view.record && b.view.spi);
  EXPECT_EQ(b.view.record->Id, kFitted);
  EXPECT_EQ(b.view.record->SizeCode, 8);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(b.view.record->Info1[i], 0) << "main entry bytes past 16 are not info";
  EXPECT_EQ(b.view.spi->BlockSize, 0u) << "entry 1's interface bytes must not show through";
  EXPECT_EQ(b.view.spi->Auxiliary, 0u);
  const FLASH_PART_STAGING &st = DRIVER_VAR(b.sim.image(), mFlashPartStaging);
  for (uint8_t byte : st.ParallelInterface) EXPECT_EQ(byte, 0) << "the type 0-2 buffer was never written";
  EXPECT_TRUE(b.sim.platform().Part<sim::SpiFlashRecord>().misuse.empty());
}

TEST(FlashCatalogue, SpiInterfaceFlagsPacked) {
  Boot b(kPart + "[flash_catalogue]\n" +
         Part(1, kFitted, "interface_bytes = \"00000000 9F200102030405060708090A 01 00 01 01 0B 05 01 FF 11223344 "
                          "FFFFFFFF 00100000 78563412\"\n"));
  ASSERT_TRUE(b.view.spi);
  EXPECT_EQ(b.view.spi->Flags, 0x1u | 0x4u | 0x8u | (3u << 4) | (5u << 7) | 0x400u);
  EXPECT_EQ(b.view.spi->Parameters[3], 0x44);
  EXPECT_EQ(b.view.spi->BlockSize, 0x1000u);
  EXPECT_EQ(b.view.spi->Auxiliary, 0x12345678u);
  EXPECT_EQ(b.view.spi->Commands[11], 0x0A);
  EXPECT_EQ(b.sim.platform().Part<sim::SpiFlashRecord>().transactions.at(0).rx.size(), 3u);
}

// A PCD service may leave the token number as it was when GetNextToken reports an error
// (the number is undefined then), as for a token the space no longer holds.
const EFI_PCD_PROTOCOL *gPlatformPcd = nullptr;
unsigned gNextTokenCalls = 0;
EFI_STATUS EFIAPI NextTokenKeepingTheNumber(const EFI_GUID *Space, UINTN *Token) {
  const UINTN given = *Token;
  const EFI_STATUS status = gPlatformPcd->GetNextToken(Space, Token);
  if (EFI_ERROR(status)) *Token = given;
  if (++gNextTokenCalls > 100) *Token = 0;  // ends a walk that would never end by itself
  return status;
}

TEST(FlashCatalogue, AStaleStoredTokenEndsTheWalkAtTheFallback) {
  sim::Simulation sim(FlashScenario(kPart + "[flash_catalogue]\nselected_token = 0x99\n" + Part(1, kFitted)));
  sim::Platform &p = sim.platform();
  static EFI_PCD_PROTOCOL pcd;
  for (const auto &[handle, e] : p.protocols.All()) {
    if (!sim::SameGuid(e.guid, gEfiPcdProtocolGuid)) continue;
    gPlatformPcd = static_cast<const EFI_PCD_PROTOCOL *>(e.interface);
    ASSERT_EQ(p.protocols.Uninstall(handle, gEfiPcdProtocolGuid, e.interface), EFI_SUCCESS);
  }
  ASSERT_NE(gPlatformPcd, nullptr);
  pcd = *gPlatformPcd;
  pcd.GetNextToken = NextTokenKeepingTheNumber;
  p.InstallComponentProtocol(gEfiPcdProtocolGuid, &pcd, "pcd");
  gNextTokenCalls = 0;
  ASSERT_EQ(sim.Start().outcome, sim::Outcome::Completed);
  const sim::FlashPartView view = sim::ReadFlashPart(sim);
  EXPECT_EQ(view.tokensTried, (std::vector<uint64_t>{0x99, 0x12345678}));
  EXPECT_EQ(view.selectedToken, 0x12345678u);
  EXPECT_EQ(gNextTokenCalls, 1u);
}

}  // namespace

// A catalogue's parallel entries on a board whose flash is the SPI part: the probe bytes
// go to the memory-mapped flash, whose window drops them, wherever the host keeps the
// image. The boot goes on, the flash keeps its bytes and the trace shows each write.
TEST(FlashCatalogue, ParallelProbesIntoTheFlashWindowAreDropped) {
  const std::string toml = kPart + "[flash]\nsize = 0x1000000\nbase = 0xFF000000\n[flash_catalogue]\ngeneric = false\n" +
                           Part(1, 0xB5BF, "", 0) + Part(2, 0x2289, "", 1) + Part(3, kFitted);
  Boot first(toml);      // at its real address when the host has it free
  Boot relocated(toml);  // the first holds that address: this one is kept elsewhere
  ASSERT_FALSE(relocated.sim.platform().Find<sim::FlashImage>()->atRealAddress);
  for (Boot *b : {&first, &relocated}) {
    const sim::Platform &p = b->sim.platform();
    EXPECT_EQ(b->view.selectedToken, 3u);
    EXPECT_TRUE(p.misuse.empty()) << p.misuse.front().text;
    EXPECT_TRUE(p.bus.Strays().empty()) << p.bus.Strays().front();
    size_t dropped = 0;
    for (const auto &e : p.trace.Events()) {
      dropped += e.kind == sim::TraceKind::Note && e.text.find("dropped: the memory-mapped flash takes no writes") != std::string::npos;
    }
    EXPECT_EQ(dropped, 4u + 2u) << "AA, 55, 90, F0 of the unlock probe and 90, FF of the direct one";
    EXPECT_EQ(p.Find<sim::FlashImage>()->Data()[0xF05555], 0xFF);
    EXPECT_EQ(p.Find<sim::FlashImage>()->Data()[0xF00000], 0xFF);
  }
}

namespace {

// A parallel part is reached in the flash window, the 16 MiB below 4 GiB: an entry
// naming any other address for what its identification touches is skipped before
// the flash is held, and nothing is written there. Addresses a type does not use are
// not looked at.
TEST(FlashCatalogue, ParallelAddressesOutsideTheFlashWindowSkipTheEntry) {
  struct {
    const char *name;
    int type;
    uint32_t idAddress, commandA, commandB;
    bool tried;
  } cases[] = {
      {"all in the window", 0, 0xFFF00000, 0xFFF05555, 0xFFF02AAA, true},
      {"window's first byte", 0, 0xFF000000, 0xFF000000, 0xFF000001, true},
      {"ID word ends at 4 GiB, command in the last byte", 0, 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFF, true},
      {"ID word would cross 4 GiB", 0, 0xFFFFFFFF, 0xFFF05555, 0xFFF02AAA, false},
      {"ID just below the window", 0, 0xFEFFFFFF, 0xFFF05555, 0xFFF02AAA, false},
      {"command A in legacy video memory", 0, 0xFFF00000, 0x000A0000, 0xFFF02AAA, false},
      {"command B at an FCH register", 0, 0xFFF00000, 0xFFF05555, 0xFED80200, false},
      {"direct part: its command addresses are not used", 1, 0xFFF00000, 0, 0, true},
      {"direct part with its ID word outside", 1, 0x000A0000, 0xFFF05555, 0xFFF02AAA, false},
      {"type 2 touches nothing", 2, 0x000A0000, 0x000A0000, 0x000A0000, true},
  };
  for (const auto &c : cases) {
    char entry[200];
    snprintf(entry, sizeof entry, "id_address = 0x%x\ncommand_address_a = 0x%x\ncommand_address_b = 0x%x\n",
             c.idAddress, c.commandA, c.commandB);
    Boot b("[parallel_flash]\nbase = 0xFF000000\nsize = 0x1000000\nid = 0xB5BF\n[flash_catalogue]\ngeneric = false\n" +
           Part(4, 0xB5BF, entry, c.type));
    const sim::Platform &p = b.sim.platform();
    EXPECT_EQ(p.Part<sim::SpiFlashRecord>().smiHolds.size(), c.tried ? 1u : 0u) << c.name;
    EXPECT_EQ(b.view.record.has_value(), c.tried) << c.name << ": a skipped entry is never made active";
    for (const uint32_t address : {c.idAddress, c.commandA, c.commandB}) {
      if (address >= 0xFF000000) continue;
      EXPECT_TRUE(Accesses(p, address, 2).empty()) << c.name << ": touched " << std::hex << address;
    }
    // The decision log says what the driver did: an entry it made no access for was not
    // probed, and the address that kept it out is named.
    const nlohmann::json report = sim::ReportJson(sim::RunBoot(FlashScenario(
        "[parallel_flash]\nbase = 0xFF000000\nsize = 0x1000000\nid = 0xB5BF\n[flash_catalogue]\ngeneric = false\n" +
        Part(4, 0xB5BF, entry, c.type))), false);
    std::string why;
    for (const auto &d : report["decisions"]) {
      if (d["decision"] == "token 0x00000004 refused") why = d["why"];
    }
    if (c.tried) {
      EXPECT_EQ(why.find("not probed"), std::string::npos) << c.name << ": " << why;
    } else {
      EXPECT_EQ(why.rfind("not probed: its ", 0), 0u) << c.name << ": " << why;
      EXPECT_NE(why.find(" lies outside the flash window 0xFF000000..0xFFFFFFFF"), std::string::npos) << c.name;
    }
  }
}

}  // namespace

namespace {

// The catalogue says which opcode reads a part's ID; whatever it names, the driver sends
// it as told. What the fitted part makes of an opcode it lacks, of a write enable and an
// erase, or of an SFDP read without an address, is noted in the trace and charged to
// nobody: the walk goes on to the generic entry.
TEST(FlashCatalogue, ReadIdOpcodesTheCatalogueNamesAreNeverTheDriversMistake) {
  const std::string toml = kPart + "[flash_catalogue]\n" + Part(1, 1, "commands = \"3C\"\n") +
                           Part(2, 2, "commands = \"06\"\n") + Part(3, 3, "commands = \"D8\"\n") +
                           Part(4, 4, "commands = \"5A\"\n") + Part(5, 5, "commands = \"9F\"\n");
  Boot b(toml);
  const sim::Platform &p = b.sim.platform();
  EXPECT_TRUE(p.misuse.empty()) << p.misuse.front().text;
  EXPECT_EQ(b.view.tokensTried, (std::vector<uint64_t>{1, 2, 3, 4, 5, 0x12345678}));
  std::vector<uint8_t> opcodes;
  for (const auto &t : p.Part<sim::SpiFlashRecord>().transactions) opcodes.push_back(t.opcode);
  // Entry 3's erase keeps the part busy from then on (nothing waits for it): the generic
  // entry's SFDP header reads 0xFF, so its table is never read.
  EXPECT_EQ(opcodes, (std::vector<uint8_t>{0x3C, 0x06, 0xD8, 0x5A, 0x9F, 0x5A}));
  size_t notes = 0;
  for (const auto &e : p.trace.Events()) notes += e.kind == sim::TraceKind::Note && e.text.find("read-ID opcode of the platform's catalogue") != std::string::npos;
  EXPECT_EQ(notes, 5u) << "0x3C lacking, 0xD8 erasing, 0x5A without an address, 0x9F and the generic entry's SFDP reads while busy";
}

}  // namespace
