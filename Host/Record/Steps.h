// The image entry's fixed sequences as the simulator names them: the fourteen start-up
// steps, the module entry and the ten finaliser steps. A step is recognised from the
// driver functions on the stack of what the driver does (a service call, a halt, a
// hang), never from inside the driver.
#pragma once

#include <string>
#include <vector>

namespace sim {

enum class StepKind { StartUp, ModuleEntry, Finaliser };

struct EntryStep {
  StepKind kind;
  int number;            // 1-based within its sequence; 0 for the module entry
  const char *name;      // the step as docs and reports name it
  const char *function;  // the driver function the step calls, as the stack shows it
  const char *doing;     // what it does, in a few words
};

const std::vector<EntryStep> &EntrySteps();

// The step the innermost-first caller chain belongs to; null outside the image entry.
// last is the step learnt before, for a chain the runner's tail calls left bare.
const EntryStep *StepOfCallers(const std::vector<std::string> &callers, const EntryStep *last);

// "start-up step 12 SelectFlashPart", "module entry", "finaliser step 2 UnregisterActiveFlashPart".
std::string StepLabel(const EntryStep &s);
bool IsStepLabel(const std::string &text);

}  // namespace sim
