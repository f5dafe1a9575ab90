// A call observer added to a platform hears every service call the driver makes, at
// each stage, after the platform's own: the call is already traced, and a fault already
// injected, when it hears the call begin.
#include <optional>

#include "Host/Platform/CallObserver.h"
#include "SimTest.h"

namespace {

class Listener final : public sim::CallObserver {
 public:
  struct Heard {
    std::string service;
    uint32_t n;
    uint64_t traceSequence;
    std::optional<uint64_t> injected;
    std::optional<uint64_t> returned, left;
  };
  std::vector<Heard> heard;
  std::vector<size_t> open;  // the calls in progress, innermost last

  void OnEnter(sim::CallContext &call) override {
    open.push_back(heard.size());
    heard.push_back({call.service, call.n, call.result.traceSequence, call.result.injected, {}, {}});
  }
  void OnReturn(const sim::Platform::ServiceCall &call, uint64_t status) override {
    ASSERT_FALSE(open.empty());
    Heard &h = heard[open.back()];
    EXPECT_EQ(h.traceSequence, call.traceSequence) << h.service;
    h.returned = status;
  }
  void OnLeave(const sim::Platform::ServiceCall &call, uint64_t status) override {
    ASSERT_FALSE(open.empty());
    Heard &h = heard[open.back()];
    EXPECT_EQ(h.traceSequence, call.traceSequence) << h.service;
    EXPECT_EQ(h.returned, status) << h.service << " ended without returning first";
    h.left = status;
    open.pop_back();
  }
};

TEST(CallObserver, HearsEveryCallOfTheBootInOrderWithItsStatus) {
  for (const std::string image : {"", "build/efi/DisplayConfigDxe.efi"}) {
    SCOPED_TRACE(image.empty() ? "host build" : image);
    sim::Scenario s = sim::DefaultScenario();
    if (!image.empty()) s.image = simtest::SourcePath(image);
    s.faults.push_back({"AllocatePool", 1, EFI_OUT_OF_RESOURCES});
    sim::Simulation sim(s);
    auto owned = std::make_unique<Listener>();
    Listener &listener = *owned;
    sim.platform().Observe(std::move(owned));
    (void)sim.Start();

    const sim::Platform &p = sim.platform();
    EXPECT_TRUE(listener.open.empty());
    ASSERT_EQ(listener.heard.size(), p.calls.size());
    ASSERT_FALSE(p.calls.empty());
    size_t injected = 0;
    for (size_t i = 0; i < p.calls.size(); ++i) {
      const Listener::Heard &h = listener.heard[i];
      EXPECT_EQ(h.service, p.calls[i].service);
      EXPECT_EQ(h.n, p.calls[i].call) << h.service;
      EXPECT_EQ(h.left, p.calls[i].status) << h.service << " #" << h.n;
      if (i > 0) {
        EXPECT_GT(h.traceSequence, listener.heard[i - 1].traceSequence) << h.service;
      }
      if (!h.injected) continue;
      ++injected;
      EXPECT_EQ(h.service, "AllocatePool");
      EXPECT_EQ(h.n, 1U);
      EXPECT_EQ(h.left, EFI_OUT_OF_RESOURCES);
    }
    EXPECT_EQ(injected, 1U);
  }
}

}  // namespace
