// The shared boot script state record as an earlier module left it (its table, length,
// pages and flags), an SMM copy another module made, and in SMM the record rewritten by
// code outside SMM while the SMM side closes, saves and ends the boot from its snapshot.
// TableBase stays one of the addresses a module could leave there (its own table, none,
// SMRAM): outside SMM the record is a trusted peer's. The boot's events are those of a
// DXE or an SMM boot, with or without each ready-to-lock.
#include <algorithm>

#include "FuzzHarness.h"
#include "Guid/BootScript.h"
#include "Host/S3Support/Scenario.h"

namespace {

constexpr size_t kTableHeader = 9;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::InputReader in(data, size);
  sim::Scenario s = fuzz::SmmBootScenario("fuzz-boot-script-record", in);
  const uint8_t steer = in.U8();
  s.Part<sim::S3Spec>().stateByEarlierModule = (steer & 1) != 0;
  s.Part<sim::S3Spec>().smmStateByEarlierModule = (steer & 2) != 0;
  s.Part<sim::S3Spec>().smmStateFilled = (steer & 4) != 0;
  sim::RecordSpec &r = s.Part<sim::S3Spec>().record;
  r.any = s.Part<sim::S3Spec>().stateByEarlierModule;
  r.tableInSmram = s.inSmm && (steer & 8) != 0;
  if (steer & 0x10) r.tableLength = in.U32();
  if (steer & 0x20) r.tablePages = in.U16();
  // A table in SMRAM is carved from the platform's SMRAM, which has room for a few pages.
  if (r.tableInSmram && r.tablePages) r.tablePages = static_cast<uint16_t>(1 + *r.tablePages % 16);
  // Locked is 0 or 1: any other value is the earlier module's own fault, which the peers
  // name. A RuntimePhase of 1 it left is kept, and the S3 resume then finds no boot-time
  // part, which the peers name too (Tests/Host/S3Support/S3TrustTest.cpp).
  if (steer & 0x40) r.locked = in.U8() & 1;
  // What the appending module writes, and the length and pages it claims. A module's
  // table holds at least its header (the total length ends at byte 9), counts what it
  // wrote, and has a page.
  const uint8_t append = in.U8();
  if (append & 1) s.Part<sim::S3Spec>().table = in.Bytes(in.U8());
  if (s.Part<sim::S3Spec>().table.size() < kTableHeader) s.Part<sim::S3Spec>().table.resize(kTableHeader, 0);
  if (append & 2) s.Part<sim::S3Spec>().tableLength = std::max<uint32_t>(in.U32(), static_cast<uint32_t>(s.Part<sim::S3Spec>().table.size()));
  if (append & 4) s.Part<sim::S3Spec>().tablePages = std::max<uint16_t>(in.U16(), 1);
  // Code outside SMM rewrites the shared record once: at a service call of the SMM
  // side, or after an event. TableBase only ever becomes 0 or an SMRAM address.
  if (s.inSmm && (append & 8)) {
    sim::TamperSpec t;
    t.target = "boot_script.record";
    // TableLength and TablePages take any bytes; the flags keep values a record can
    // hold, since the peers read the live record and would name any other.
    const uint8_t at = in.U8();
    t.offset = 8 + at % 6;
    t.bytes = in.Bytes(1 + in.U8() % 6);
    t.bytes.resize(std::clamp<size_t>(t.bytes.size(), 1, 14 - t.offset), 0);
    if (at & 0x80) {
      t.offset = 0;
      const uint64_t base = (at & 0x40) ? s.smram.front().base + (in.U32() % s.smram.front().size) : 0;
      t.bytes.resize(8);
      std::memcpy(t.bytes.data(), &base, 8);
    }
    fuzz::TamperMoment(t, in, s.events);
    s.tampers.push_back(t);
  }
  fuzz::RequireCleanBoot(s);
  return 0;
}
