// The post-code ports and the halt continue query: how an assertion halt shows itself,
// and how the simulator may let it return.
#include "Host/Diagnostics/State.h"
#include "Host/Platform/Areas.h"
#include "Host/Platform/Guard.h"
#include "Host/Platform/Platform.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Report/Status.h"

namespace sim {
namespace {

constexpr uint16_t kPostCodePort = 0x80;
constexpr uint16_t kHaltMarkerPort = 0xE0;
constexpr uint32_t kHaltContinueLeaf = 0xBACCD00B;
constexpr size_t kHaltCycleSteps = 6;

// Ports 0x80 and 0xE0: writes are recorded with the virtual time; a read gives back
// the last value written, as the post-code latch does. A halt begins with 0xDEAD on
// port 0xE0; once its display has shown a whole cycle, the boot ends as halted.
class PostCodePorts : public PortDevice {
 public:
  explicit PostCodePorts(Platform &p) : p_(p), state_(p.Part<DiagnosticsState>()) {}
  uint64_t Read(uint16_t, unsigned width) override { return last_ & (~0ULL >> (64 - 8 * width)); }
  void Write(uint16_t port, unsigned width, uint64_t value) override {
    last_ = value;
    state_.postCodes.push_back({port, width, value, p_.bus.tsc});
    if (port == kHaltMarkerPort && width == 2 && value == 0xDEAD) {
      state_.halts.emplace_back();
      inHalt_ = true;
      return;
    }
    if (port != kPostCodePort || !inHalt_ || width != 4) return;
    Halt &h = state_.halts.back();
    if (h.port80.empty()) h.code = static_cast<uint32_t>(value);
    if (h.port80.size() == 1 + kHaltCycleSteps) {
      AbortRun(Outcome::Halted, "AssertHalt(" + Hex(h.code, 8) + "): the post-code display cycles until reset");
    }
    h.port80.push_back(static_cast<uint32_t>(value));
  }
  void Continued() {
    if (inHalt_) state_.halts.back().continued = true;
    inHalt_ = false;
  }

 private:
  Platform &p_;
  DiagnosticsState &state_;
  uint64_t last_ = 0;
  bool inHalt_ = false;
};

}  // namespace

std::vector<uint32_t> DiagnosticsHaltCodes(const Platform &p) {
  std::vector<uint32_t> codes;
  for (const Halt &h : p.Part<DiagnosticsState>().halts) codes.push_back(h.code);
  return codes;
}

void BuildPostCodes(Platform &p, const Scenario &s) {
  auto &ports = p.Make<PostCodePorts>(p);
  p.bus.MapPorts(0x80, 1, &ports, "post code");
  p.bus.MapPorts(0xE0, 1, &ports, "post code marker");

  // The continue query: a processor leaves SI alone; the simulator may let the halt return.
  const bool continues = s.haltContinues;
  p.bus.cpuid[kHaltContinueLeaf] = [&ports, continues](CPUID_REGISTERS &r) {
    if (r.Ebx == 2 && continues) {
      r.Si = 1;
      ports.Continued();
    }
    r.Eax = r.Ebx = r.Ecx = r.Edx = 0;
  };
}

}  // namespace sim
