#include <gtest/gtest.h>

#include "Host/Platform/Simulation.h"
#include "Protocol/DebugMask.h"

namespace {

DEBUG_MASK_PROTOCOL *DebugMaskOnImage(sim::Simulation &sim) {
  void *iface = nullptr;
  (void)sim.platform().protocols.HandleProtocol(sim.platform().imageHandle, gDebugMaskProtocolGuid, &iface);
  return static_cast<DEBUG_MASK_PROTOCOL *>(iface);
}

// Needs a started driver, since the protocol pointer is used unchecked. The odd start value shows
// up in the result if the call leaves the output unwritten.
UINTN AskMask(sim::Simulation &sim) {
  DEBUG_MASK_PROTOCOL *p = DebugMaskOnImage(sim);
  UINTN mask = 0xDEAD;
  EFI_STATUS status = EFI_NOT_STARTED;
  sim.Run("get mask", [&] { status = p->GetDebugMask(p, &mask); });
  EXPECT_EQ(status, EFI_SUCCESS);
  return mask;
}

// The sources offered to the driver, the TPL at entry and the mask that must result.
struct MaskCase {
  const char *name;
  std::optional<std::vector<uint8_t>> variable;  // EFIDebug
  bool variablesAvailable;
  std::optional<std::vector<uint8_t>> hob;  // fallback HOB data, HobLength 24 + its size
  uint64_t tpl;
  UINTN mask;
  friend void PrintTo(const MaskCase &c, std::ostream *os) { *os << c.name; }
};

class EfiDebugOverride : public testing::TestWithParam<MaskCase> {};

TEST_P(EfiDebugOverride, SetsTheMaskOnce) {
  const MaskCase &c = GetParam();
  sim::Scenario s = sim::DefaultScenario();
  if (c.variable) s.variables.push_back({u"EFIDebug", sim::kPlatformVendorGuid, 7, *c.variable});
  s.variableServicesAvailable = c.variablesAvailable;
  if (c.hob) s.hobs.push_back({sim::kPlatformVendorGuid, *c.hob, false});
  s.entryTpl = c.tpl;
  sim::Simulation sim(s);
  sim.Start();
  ASSERT_NE(DebugMaskOnImage(sim), nullptr);
  EXPECT_EQ(AskMask(sim), c.mask);
  const auto &calls = sim.platform().CallCounts();
  const bool read = calls.count("GetVariable") != 0;
  // Variable services may not be called above TPL_CALLBACK, so at TPL_NOTIFY the driver must keep
  // the default without trying.
  EXPECT_EQ(read, c.tpl <= TPL_CALLBACK);
  if (read) {
    // AskMask has already run, so a count of one also shows that asking for the mask does not read
    // the variable again.
    EXPECT_EQ(calls.at("GetVariable"), 1u);
  }
}

const std::vector<uint8_t> k8{0x42, 0, 0, 0, 1, 0, 0, 0};  // the UINT64 0x0000000100000042

// The variable may be shorter than 8 bytes, the rest reading as zero: 34 12 gives 0x1234. Twelve
// bytes are too many and leave the default. The HOB is stricter, as 4 bytes of data are not
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, EfiDebugOverride,
    testing::Values(MaskCase{"none", std::nullopt, true, std::nullopt, TPL_APPLICATION, 0x8000004F},
                    MaskCase{"eight_bytes", k8, true, std::nullopt, TPL_APPLICATION, 0x42},
                    MaskCase{"twelve_bytes", std::vector<uint8_t>(12, 0x11), true, std::nullopt, TPL_APPLICATION,
                             0x8000004F},
                    MaskCase{"two_bytes_rest_zero", std::vector<uint8_t>{0x34, 0x12}, true, std::nullopt,
                             TPL_APPLICATION, 0x1234},
                    MaskCase{"hob_eight_bytes", k8, false, std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0},
                             TPL_APPLICATION, 0x12345678},
                    MaskCase{"hob_four_bytes", k8, false, std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12},
                             TPL_APPLICATION, 0x8000004F},
                    MaskCase{"hob_ignored_when_variables_answer", std::nullopt, true,
                             std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}, TPL_APPLICATION, 0x8000004F},
                    MaskCase{"high_tpl", k8, true, std::nullopt, TPL_NOTIFY, 0x8000004F},
                    MaskCase{"at_callback", k8, true, std::nullopt, TPL_CALLBACK, 0x42}),
    [](const testing::TestParamInfo<MaskCase> &i) { return std::string(i.param.name); });

TEST(DebugMask, SetKeepsTheLow32BitsAndGetRefusesNull) {
  sim::Simulation sim(sim::DefaultScenario());
  sim.Start();
  DEBUG_MASK_PROTOCOL *p = DebugMaskOnImage(sim);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Revision, 0x10000u);
  EFI_STATUS set = EFI_NOT_STARTED, null = EFI_NOT_STARTED;
  sim.Run("set mask", [&] {
    // Bit 32 is dropped, so 0x100000002 is stored as 2.
    set = p->SetDebugMask(p, 0x100000002ULL);
    null = p->GetDebugMask(p, nullptr);
  });
  EXPECT_EQ(set, EFI_SUCCESS);
  EXPECT_EQ(null, EFI_INVALID_PARAMETER);
  EXPECT_EQ(AskMask(sim), 0x2u);
}

}  // namespace
