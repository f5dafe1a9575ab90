// What watches every firmware service call the driver makes: the timeline, the walls,
// the call-target judge, step learning, the call record, tampers and faults. Each
// observer lives in its own unit under Host/Platform/Observers and is added to the
// platform as it is built, by its row in CallObservers.cpp; every observer hears each
// stage of a call in the order of the rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Host/Platform/Platform.h"

namespace sim {

// One service call as it begins. The caller chain costs a stack walk: it is walked at
// most once, for the first observer that asks.
class CallContext {
 public:
  CallContext(Platform &p, const Service &called, uint32_t which);
  CallContext(const CallContext &) = delete;
  CallContext &operator=(const CallContext &) = delete;

  Platform &platform;
  const Service &row;
  const char *const service;  // its name
  const uint32_t n;  // which call of the service
  // Every call is being named by its step and caller (Platform::NamingEveryCall).
  bool named = false;
  // What Enter hands the service back.
  Platform::ServiceCall result{};

  // The driver functions on the stack, innermost first.
  const std::vector<std::string> &Callers();
  // Whether this is the which-th call of wanted, counting only the calls made from
  // inside caller when one is given (as [[fault]] and [[tamper]] count).
  bool Hits(const std::string &wanted, uint32_t which, const std::string &caller);

 private:
  std::vector<std::string> callers_;
  std::vector<std::string> distinct_;  // callers_, sorted, each once
  bool walked_ = false;
  bool counted_ = false;
};

class CallObserver {
 public:
  virtual ~CallObserver() = default;
  // The call begins, before the service does anything.
  virtual void OnEnter(CallContext &call) = 0;
  // The service did its work; status is what the caller is about to see.
  virtual void OnReturn(const Platform::ServiceCall &, uint64_t /*status*/) {}
  // The call ends: status goes back to the caller.
  virtual void OnLeave(const Platform::ServiceCall &, uint64_t /*status*/) {}
};

// Adds every call observer to a platform being built (CallObservers.cpp).
void ObserveCalls(Platform &p);

}  // namespace sim
