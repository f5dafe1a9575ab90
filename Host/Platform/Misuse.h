// What the judges flag: something the driver did that the real machine would notice. A
// firmware service called against its rules, a device used in a way the hardware does
// not take, a peer refusing what the driver handed it. Every flag fails a sweep boot
// unless the by-design table allows it by name.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

enum class MisuseKind : uint8_t { Firmware, Device, Peer };

const char *MisuseKindName(MisuseKind kind);  // "firmware", "device", "peer"

struct Misuse {
  MisuseKind kind;
  std::string text;
  std::string phase;   // what the boot was doing
  std::string caller;  // the innermost driver function on the stack, if any
  const char *allowedBecause = nullptr;  // the by-design table's reason, when it allows this one
  const char *prescribedBy = nullptr;    // and the step of the driver's design that makes it
};

// A misuse that follows from the driver's design, matched by kind and by the start of
// its text: why it is allowed, and which step of the driver makes it.
struct ByDesign {
  MisuseKind kind;
  const char *textStart;
  const char *reason;
  const char *step;
};

// The by-design row that allows a misuse, or null.
const ByDesign *AllowedByDesign(MisuseKind kind, const std::string &text);

}  // namespace sim
