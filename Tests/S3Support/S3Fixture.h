// Helpers for the S3 resume tests: reading the boot script state record through its
// PCDs as another module would, the lock box service's records, and a boot whose
// module entry fails so that the finalisers run.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Guid/BootScript.h"
#include "Guid/LockBox.h"
#include "Host/Platform/Simulation.h"
#include "Host/Report/Status.h"
#include "Host/S3Support/S3Platform.h"

namespace s3test {

inline uint64_t PcdValue(const sim::Platform &p, uint64_t token) {
  const sim::PcdEntry *e = p.pcd.Find(gBootScriptPcdTokenSpaceGuid, token);
  return e == nullptr ? 0 : e->value;
}

inline BOOT_SCRIPT_TABLE_STATE *Record(const sim::Platform &p, uint64_t token = PCD_BOOT_SCRIPT_STATE_ADDRESS) {
  return reinterpret_cast<BOOT_SCRIPT_TABLE_STATE *>(PcdValue(p, token));
}

inline std::vector<sim::LockBoxMessage> MessagesFor(const sim::Platform &p, const EFI_GUID &guid,
                                                    uint32_t command) {
  std::vector<sim::LockBoxMessage> out;
  for (const auto &m : p.Find<sim::S3Platform>()->messages) {
    if (m.decoded && sim::SameGuid(m.guid, guid) && m.command == command) out.push_back(m);
  }
  return out;
}

inline const sim::LockBox *Box(const sim::Platform &p, const EFI_GUID &guid) {
  for (const auto &b : p.Find<sim::S3Platform>()->lockBoxes) {
    if (sim::SameGuid(b.guid, guid)) return &b;
  }
  return nullptr;
}

inline void Drive(sim::Simulation &sim, const std::vector<std::string> &events) {
  for (const std::string &e : events) {
    ASSERT_EQ(sim.Drive(e).outcome, sim::Outcome::Completed) << e;
  }
}

// The module entry's install is the last InstallProtocolInterface of start-up: a
// boot without faults tells which call that is.
inline sim::Scenario WithFailingEntry(sim::Scenario s) {
  uint32_t installs = 0;
  {
    sim::Simulation dry(s);
    dry.Start();
    installs = dry.platform().CallCounts().at("InstallProtocolInterface");
  }
  s.faults.push_back({"InstallProtocolInterface", installs, EFI_OUT_OF_RESOURCES});
  return s;
}

inline bool CallMade(const sim::Platform &p, const char *service) { return p.CallCounts().count(service) != 0; }

}  // namespace s3test
