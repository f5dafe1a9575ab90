// An object a platform component hands driver code by pointer from its own memory (a
// peer's local: the graphics driver's out-parameters, the debug mask user's word) goes
// in as a copy in the arena, on pages of its own, and comes back when the call returns.
// So the driver reaches that object and nothing next to it, and finds it at the same
// address, whichever build runs. Every pointer argument's object is the callee's until
// the call returns (Walls::callArguments).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

class Platform;

class PassedIn {
 public:
  // words[i] is argument i; reach[i] the bytes it gives the callee (DriverCall.h), with
  // kReachReadOnly set for a constant object. Arguments copied in are rewritten.
  PassedIn(Platform &p, uint64_t function, uint64_t *words, const uint64_t *reach, size_t count);
  // After the call returned: what the driver wrote goes back to the caller's objects;
  // a write to a constant one is flagged and kept from the caller.
  void Back();

 private:
  static constexpr size_t kMost = 16;
  struct Copy {
    uint64_t host, copy, bytes;
    bool readOnly;
  };
  Platform &p_;
  uint64_t function_;
  size_t argumentsBefore_;
  Copy copies_[kMost];
  size_t count_ = 0;
};

}  // namespace sim
