// What the diagnostics side of the platform saw during a boot: the post-code ports, the
// assertion halts shown on them, and the debug print protocol's messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// A value written to port 0x80 or 0xE0.
struct PostCode {
  uint16_t port;
  unsigned width;
  uint64_t value;
  uint64_t tsc;
};

// An assertion halt: its code and the port-80 values shown, the code first.
struct Halt {
  uint32_t code = 0;
  std::vector<uint32_t> port80;
  bool continued = false;
};

// What the driver handed to the debug print protocol.
struct DebugMessage {
  uint64_t level;
  std::string text;
};

struct DiagnosticsState {
  std::vector<PostCode> postCodes;  // in order
  std::vector<Halt> halts;
  std::vector<DebugMessage> debugMessages;
  // What GetDebugMask first answered the debug mask user, once the boot was over.
  std::optional<uint64_t> debugMaskAnswer;
};

}  // namespace sim
