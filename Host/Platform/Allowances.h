// What this driver is allowed by design, each allowance with its reason: the misuse it
// commits, the assertion halts a failed call raises, the lookups the sweep does not fail
// and what a failed entry may leave behind. A check is never weakened instead; every
// allowance about this driver stands in Allowances.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "Host/Platform/Misuse.h"
#include "Uefi/Types.h"

namespace sim {

class Platform;
struct Allocation;

// A misuse that follows from the driver's design, matched by its check and its subject
// (every field exactly): why it is allowed, and which step of the driver makes it.
struct ByDesign {
  MisuseId id;
  const char *service;
  const char *object;
  const char *by;
  const char *reason;
  const char *step;
};

// The by-design row that allows a misuse, or null.
const ByDesign *AllowedByDesign(MisuseId id, const MisuseSubject &subject);

// The assertion halts the calls this boot failed may raise by design, by the driver
// function that made each call: the same service failing anywhere else must not halt.
std::vector<uint32_t> DesignedHaltsOf(const Platform &p);

// A protocol in the driver's dependency expression: the dispatcher starts the driver
// only once it is installed, so looking it up does not fail. Its name, or null.
const char *RequiredProtocol(const EFI_GUID &guid);

// A boot script state PCD a failed entry leaves pointing at live memory by design.
bool BootScriptPcdKept(uint64_t token, uint64_t value, const Allocation &live);

}  // namespace sim
