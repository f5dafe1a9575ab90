// Shared by the fuzz targets: a booted simulation kept across inputs (rebuilt now and
// then, so the trace does not grow without end), a whole boot judged as the sweep judges
// one, and the checks every input must pass. A failed check aborts, which libFuzzer
// records as a crash with the input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Host/Display/GraphicsDriver.h"
#include "Host/Platform/Simulation.h"
#include "Host/Report/Status.h"
#include "Host/Sweep/Sweep.h"
#include "Guid/FlashMap.h"
#include "Library/FlashMapLib.h"
#include "Library/UefiGlobals.h"
#include "Tests/DriverGlobals.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fuzz {

[[noreturn]] inline void Fail(const std::string &why) {
  std::fprintf(stderr, "fuzz check failed: %s\n", why.c_str());
  std::abort();
}

// The run ended as it should: no crash, hang or halt.
inline void RequireCompleted(const sim::Simulation &sim) {
  if (sim.abort) {
    Fail(std::string(sim::OutcomeName(sim.abort->outcome)) + " during " + sim.abortPhase + ": " + sim.abort->detail);
  }
}

// Nothing the platform flagged since misuse record `from`, and no stray access.
inline void RequireClean(const sim::Simulation &sim, size_t from = 0) {
  const auto &flagged = sim.platform().misuse;
  if (flagged.size() > from) Fail("refused by the platform: " + flagged[from].text);
  if (!sim.platform().bus.Strays().empty()) Fail("stray access: " + sim.platform().bus.Strays().front());
}

// The whole boot as dxe-sim runs it (start-up, queries, the scenario's events, the
// end-of-boot peers), held to the sweep's judge: completed, the entry's status, no leak,
// stray access, misuse or pointer into freed memory.
inline sim::BootRun RequireCleanBoot(const sim::Scenario &scenario,
                                     const std::function<void(sim::Simulation &)> &beforeStart = {},
                                     EFI_STATUS entryStatus = EFI_SUCCESS) {
  sim::BootRun run = sim::RunBoot(scenario, beforeStart);
  sim::SweepExpectation expect;
  expect.entryStatus = entryStatus;
  const std::vector<std::string> problems = sim::JudgeBoot(run, expect);
  if (!problems.empty()) Fail(problems.front());
  return run;
}

class BootedPlatform {
 public:
  // setUp runs after each start-up, before inputs reach the simulation.
  BootedPlatform(sim::Scenario scenario, std::function<void(sim::Simulation &)> setUp = {},
                 unsigned inputsPerBoot = 2048)
      : scenario_(std::move(scenario)), setUp_(std::move(setUp)), inputsPerBoot_(inputsPerBoot) {}

  sim::Simulation &Next() {
    if (!sim_ || ++inputs_ >= inputsPerBoot_) {
      sim_.reset();
      sim_ = std::make_unique<sim::Simulation>(scenario_);
      sim_->Start();
      RequireCompleted(*sim_);
      if (!sim_->entryStatus || *sim_->entryStatus != EFI_SUCCESS) Fail("start-up did not succeed");
      if (setUp_) setUp_(*sim_);
      inputs_ = 0;
    }
    return *sim_;
  }

 private:
  sim::Scenario scenario_;
  std::function<void(sim::Simulation &)> setUp_;
  unsigned inputsPerBoot_;
  unsigned inputs_ = 0;
  std::unique_ptr<sim::Simulation> sim_;
};

// Query instance 0 for the first controller as the graphics driver does, hand the block
// back, and require that the driver kept nothing: what was live before is live after.
inline sim::QueryRecord QueryAndRespond(sim::Simulation &sim) {
  const size_t liveBefore = sim.platform().memory.Live().size();
  const size_t misuseBefore = sim.platform().misuse.size();
  sim::QueryRecord q = sim::Query(sim, sim.platform().Part<sim::DisplayState>().controllers.front().handle, 0, "igpu");
  RequireCompleted(sim);
  if (q.status != EFI_SUCCESS) Fail("Query answered " + sim::StatusName(q.status));
  if (q.blockSize != 68 || q.blockBytes.size() != 68) Fail("instance 0 block of " + std::to_string(q.blockSize));
  if (sim::Respond(sim, q) != EFI_SUCCESS) Fail("Response refused the block");
  RequireCompleted(sim);
  if (sim.platform().memory.Live().size() != liveBefore) Fail("a Query/Response pair kept an allocation");
  RequireClean(sim, misuseBefore);
  return q;
}

// Runs driver code on the simulation, guarded, and requires that it completed cleanly.
template <typename Body>
void RunDriver(sim::Simulation &sim, const char *what, Body &&body) {
  const size_t misuseBefore = sim.platform().misuse.size();
  sim.Run(what, body);
  RequireCompleted(sim);
  RequireClean(sim, misuseBefore);
}

// Reads an input front to back; past its end every read answers zeros.
class InputReader {
 public:
  InputReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() {
    const uint16_t low = U8();
    return static_cast<uint16_t>(low | U8() << 8);
  }
  uint32_t U32() {
    const uint32_t low = U16();
    return low | uint32_t{U16()} << 16;
  }
  uint64_t U64() {
    const uint64_t low = U32();
    return low | uint64_t{U32()} << 32;
  }
  bool Done() const { return at_ >= size_; }
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> v;
    while (n-- != 0 && at_ < size_) v.push_back(data_[at_++]);
    return v;
  }
  std::vector<uint8_t> Rest() { return Bytes(size_ - at_); }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

// Little-endian fields of a byte image, at any offset.
template <typename T>
T Get(const std::vector<uint8_t> &b, size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
template <typename T>
void Put(std::vector<uint8_t> &b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// The built-in board, named for the target's reports, keeping no trace.
inline sim::Scenario QuietBoard(const char *name) {
  sim::Scenario s = sim::DefaultScenario();
  s.name = name;
  s.keepTrace = false;
  return s;
}

// A platform of the S3 targets: the built-in board, in SMM or not as the input's first
// byte says, with the boot events of one of the orders a platform drives them in.
inline sim::Scenario SmmBootScenario(const char *name, InputReader &in) {
  static const std::vector<std::vector<std::string>> kOrders = {
      {"AppendBootScript", "DxeSmmReadyToLock"},
      {"AppendBootScript", "DxeSmmReadyToLock", "SmmReadyToLock", "ExitBootServices", "SmmExitBootServices"},
      {"AppendBootScript", "DxeSmmReadyToLock", "SmmReadyToLock", "SmmLegacyBoot"},
      {"AppendBootScript", "DxeSmmReadyToLock", "SmmReadyToLock", "SmmExitBootServices", "SmmLegacyBoot"},
      {"DxeSmmReadyToLock", "SmmReadyToLock", "SmmExitBootServices"},
      {"AppendBootScript", "DxeSmmReadyToLock", "AppendBootScript", "SmmReadyToLock", "SmmExitBootServices"},
      {},
  };
  sim::Scenario s = QuietBoard(name);
  const uint8_t shape = in.U8();
  s.inSmm = (shape & 1) != 0;
  s.events = kOrders[(shape >> 1) % kOrders.size()];
  return s;
}

// When code outside SMM strikes once SMM is locked (before, DXE modules are platform
// code and the record theirs): after SMM ready-to-lock or an event after it, or as the
// SMM side asks whether DXE ready-to-lock happened (after its snapshot, before it
// closes the table).
inline void TamperMoment(sim::TamperSpec &t, InputReader &in, const std::vector<std::string> &events) {
  const uint8_t when = in.U8();
  const auto locked = std::find(events.begin(), events.end(), "SmmReadyToLock");
  if ((when & 1) == 0 && locked != events.end()) {
    t.afterEvent = *(locked + (when >> 1) % (events.end() - locked));
    return;
  }
  t.service = "LocateProtocol";
  t.caller = "BootScriptOnSmmReadyToLock";
  t.call = 1 + ((when >> 1) & 1);
}

// The flash device map's address PCD, 0 until a target points it at its map.
inline void DefineMapPcd(sim::Simulation &sim) {
  if (sim.platform().pcd.Find(gFlashMapTokenSpaceGuid, kPcdFlashDeviceMapAddressToken) == nullptr) {
    sim.platform().pcd.Define({gFlashMapTokenSpaceGuid, kPcdFlashDeviceMapAddressToken, sim::PcdKind::U64, 0, {}});
  }
}

// Makes a map header's bytes sum to zero, through its reserved byte.
inline void SealMapHeader(uint8_t *header) {
  uint8_t sum = 0;
  for (size_t i = 0; i < sizeof(FLASH_DEVICE_MAP_HEADER); ++i) sum = static_cast<uint8_t>(sum + header[i]);
  header[offsetof(FLASH_DEVICE_MAP_HEADER, Reserved)] = static_cast<uint8_t>(header[offsetof(FLASH_DEVICE_MAP_HEADER, Reserved)] - sum);
}

// The six IDs of an instance-0 block.
inline std::vector<uint32_t> DisplayIds(const sim::QueryRecord &q) {
  std::vector<uint32_t> ids(6);
  std::memcpy(ids.data(), q.blockBytes.data() + 4, 24);
  return ids;
}

// What the first start-up step records, for targets that call one step alone.
inline void RecordServicePointers(sim::Simulation &sim) {
  const sim::DriverImage &image = sim.image();
  sim::Platform &p = sim.platform();
  DRIVER_VAR(image, mImageHandle) = p.imageHandle;
  DRIVER_VAR(image, mSystemTable) = &p.systemTable;
  DRIVER_VAR(image, mBootServices) = &p.bootServices;
  DRIVER_VAR(image, mRuntimeServices) = &p.runtimeServices;
}

}  // namespace fuzz
