// The graphics driver as a judge of the blocks it receives and of what Response frees:
// one well-formed block, then one broken thing per case.
#include <functional>

#include "Host/Display/GraphicsDriver.h"
#include "SimTest.h"

namespace {

constexpr EFI_GUID kTypeGuid = MakeGuid("18B95167-2ED8-447D-A65D-D0E5E6F5D989");
constexpr EFI_GUID kOtherGuid = MakeGuid("18B95167-2ED8-447D-A65D-D0E5E6F5D98A");
constexpr uint32_t kIds[6] = {0x80010400, 0x80010300, 0x80010301, 0x80010302, 0x80010303, 0x80010100};

std::vector<std::string> Complaints(const sim::Platform &p) {
  std::vector<std::string> out;
  for (const sim::Misuse &m : p.misuse) out.push_back(m.text);
  return out;
}

struct Block {
  uint64_t instance = 0;
  uint64_t size = 68;
  uint32_t memoryType = EfiACPIReclaimMemory;
  uint64_t allocated = 68;
  const EFI_GUID *guid = &kTypeGuid;
  std::function<void(uint8_t *)> fill;
};

std::vector<std::string> Judge(const Block &b) {
  sim::Simulation sim(sim::DefaultScenario());
  sim::Platform &p = sim.platform();
  void *block = nullptr;
  EXPECT_EQ(p.memory.AllocatePool(sim::Pool::Boot, b.memoryType, b.allocated, &block), EFI_SUCCESS);
  auto *bytes = static_cast<uint8_t *>(block);
  std::memset(bytes, 0, b.allocated);
  if (b.instance == 0) std::memcpy(bytes + 4, kIds, sizeof kIds);
  if (b.instance == 1) bytes[8] = 0x80;
  if (b.fill) b.fill(bytes);
  sim::QueryRecord q;
  q.controller = "igpu";
  q.instance = b.instance;
  q.status = EFI_SUCCESS;
  q.typeGuid = b.guid;
  q.block = block;
  q.blockSize = b.size;
  sim::gPlatform = &p;
  sim::CheckReceivedBlock(p, q);
  return Complaints(p);
}

void SetId(uint8_t *b, int slot, uint32_t id) { std::memcpy(b + 4 + 4 * slot, &id, 4); }

TEST(GraphicsDriverJudge, ReadsTheBlocksItReceives) {
  struct Case {
    const char *name;
    std::function<void(Block &)> change;
    const char *complaint;  // null: none
  };
  auto fill = [](std::function<void(uint8_t *)> f) { return [f](Block &b) { b.fill = f; }; };
  auto setting = [](std::function<void(uint8_t *)> f) {
    return [f](Block &b) {
      b.instance = 1;
      b.size = b.allocated = 84;
      b.fill = f;
    };
  };
  const Case cases[] = {
      {"priority block as the layout says", [](Block &) {}, nullptr},
      {"setting block as the layout says", setting(nullptr), nullptr},
      {"trailing empty slots", fill([](uint8_t *b) { SetId(b, 4, 0), SetId(b, 5, 0); }), nullptr},
      {"another ParameterTypeGuid", [](Block &b) { b.guid = &kOtherGuid; }, "without the display ParameterTypeGuid"},
      {"no ParameterTypeGuid", [](Block &b) { b.guid = nullptr; }, "without the display ParameterTypeGuid"},
      {"size of the other layout", [](Block &b) { b.size = 84; }, "ParameterBlockSize 84, the layout is 68 bytes"},
      {"allocation larger than the block", [](Block &b) { b.allocated = 84; }, "not a pool allocation of its own of 68 bytes"},
      {"boot-services data", [](Block &b) { b.memoryType = EfiBootServicesData; }, "not EfiACPIReclaimMemory"},
      {"reserved byte set", fill([](uint8_t *b) { b[30] = 1; }), "reserved bytes of the display priority block"},
      {"index in bits 7..4", fill([](uint8_t *b) { SetId(b, 2, 0x80010310); }), "not an ACPI display output ID"},
      {"no scheme bit", fill([](uint8_t *b) { SetId(b, 5, 0x00010100); }), "not an ACPI display output ID"},
      {"display type 2", fill([](uint8_t *b) { SetId(b, 5, 0x80010200); }), "not an ACPI display output ID"},
      {"an ID twice", fill([](uint8_t *b) { SetId(b, 2, 0x80010301), SetId(b, 1, 0x80010301); }), "listed twice"},
      {"an ID after an empty slot", fill([](uint8_t *b) { SetId(b, 3, 0), SetId(b, 5, 0); }), "follows an empty slot"},
      {"setting 0xFF", setting([](uint8_t *b) { b[8] = 0xFF; }), "means no setting"},
      {"setting block not zeroed", setting([](uint8_t *b) { b[83] = 0xAF; }), "reserved bytes of the display setting block"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Block block;
    c.change(block);
    const auto complaints = Judge(block);
    if (c.complaint == nullptr) {
      EXPECT_TRUE(complaints.empty()) << complaints.front();
    } else {
      ASSERT_EQ(complaints.size(), 1u) << (complaints.empty() ? "none" : complaints.front());
      EXPECT_NE(complaints[0].find(c.complaint), std::string::npos) << complaints[0];
    }
  }
}

// Response must free the block it is given back, and nothing else.
TEST(GraphicsDriverJudge, ResponseFreesExactlyItsOwnBlock) {
  struct Case {
    const char *name;
    bool freeOwn, freeOther, mustFree;
    const char *complaint;
  };
  const Case cases[] = {
      {"frees its block", true, false, true, nullptr},
      {"keeps the block after another action", false, false, false, nullptr},
      {"keeps the block after success", false, false, true, "answered EFI_SUCCESS and kept the block"},
      {"frees another block too", true, true, true, "which is not the block given back"},
      {"frees the block after another action", true, false, false, "and freed the block"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Simulation sim(sim::DefaultScenario());
    sim::Platform &p = sim.platform();
    sim::gPlatform = &p;
    void *own = nullptr, *other = nullptr;
    ASSERT_EQ(p.memory.AllocatePool(sim::Pool::Boot, EfiACPIReclaimMemory, 68, &own), EFI_SUCCESS);
    ASSERT_EQ(p.memory.AllocatePool(sim::Pool::Boot, EfiBootServicesData, 24, &other), EFI_SUCCESS);
    sim::QueryRecord q;
    q.controller = "igpu";
    q.block = own;
    q.responseStatus = c.mustFree ? EFI_SUCCESS : EFI_NOT_FOUND;
    const size_t before = p.memory.FreeOrder().size();
    if (c.freeOwn) {
      ASSERT_EQ(p.memory.FreePool(sim::Pool::Boot, own), EFI_SUCCESS);
    }
    if (c.freeOther) {
      ASSERT_EQ(p.memory.FreePool(sim::Pool::Boot, other), EFI_SUCCESS);
    }
    sim::CheckResponseFreed(p, q, before, c.mustFree);
    const auto complaints = Complaints(p);
    if (c.complaint == nullptr) {
      EXPECT_TRUE(complaints.empty()) << complaints.front();
    } else {
      ASSERT_EQ(complaints.size(), 1u);
      EXPECT_NE(complaints[0].find(c.complaint), std::string::npos) << complaints[0];
    }
  }
}

}  // namespace
