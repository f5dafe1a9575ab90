#include "Host/SpiFlash/SfdpProbe.h"

#include <algorithm>
#include <stdexcept>

#include "Host/Core/Status.h"

namespace sim {
namespace {

uint32_t Le32(const std::vector<uint8_t> &v, size_t at) {
  uint32_t x = 0;
  for (size_t i = 0; i < 4; ++i) x |= uint32_t{at + i < v.size() ? v[at + i] : uint8_t{0xFF}} << (8 * i);
  return x;
}

}  // namespace

namespace {

void Collect(const Simulation &sim, size_t misuseFrom, SfdpProbe &probe) {
  probe.part = ReadFlashPart(sim);
  if (probe.part.spi) probe.erase4KOpcode = probe.part.spi->Commands[1];
  probe.transactions = sim.platform().spiFlash.transactions;
  const std::vector<Misuse> &misuse = sim.platform().misuse;
  for (size_t i = misuseFrom; i < misuse.size(); ++i) {
    probe.misuse.push_back(std::string(MisuseKindName(misuse[i].kind)) + ": " + misuse[i].text);
  }
}

// The host build: the two driver functions called directly on a platform without a catalogue.
SfdpProbe ProbeHostBuild(Scenario s) {
  s.spiFlash.catalogue.reset();
  Simulation sim(s);
  SfdpProbe probe;
  const DriverImage &image = sim.image();
  // The generic catalogue entry, staged as the catalogue walk would stage it.
  const FlashCatalogueEntry generic = GenericCatalogueEntry();
  FLASH_PART_STAGING &staging = DRIVER_VAR(image, mFlashPartStaging);
  std::copy(generic.main.begin(), generic.main.end(), staging.Data);
  std::copy(generic.interface->begin(), generic.interface->end(), staging.SpiInterface);
  const RunResult r = sim.Run("sfdp probe", [&] {
    (void)DRIVER_FN(image, BuildFlashPartRecord)(&staging);
    DRIVER_VAR(image, mActiveFlashPart) = &DRIVER_VAR(image, mFlashPartRecord);
    probe.status = DRIVER_FN(image, IdentifyFlashPart)();
  });
  if (r.outcome != Outcome::Completed) probe.abort = r;
  Collect(sim, 0, probe);
  return probe;
}

// The status identification gives (a missing signature, or an SFDP read the engine did
// not complete), read back from what the part was asked and answered.
uint64_t IdentifyStatusSeen(bool identified, const std::vector<SpiTransaction> &transactions) {
  if (identified) return EFI_SUCCESS;
  constexpr uint8_t kReadSfdp = 0x5A;
  constexpr size_t kHeaderBytes = 16;
  static constexpr uint8_t kSignature[] = {'S', 'F', 'D', 'P'};
  if (!transactions.empty() && transactions[0].opcode == kReadSfdp && transactions[0].rx.size() == kHeaderBytes &&
      !std::equal(std::begin(kSignature), std::end(kSignature), transactions[0].rx.begin())) {
    return EFI_UNSUPPORTED;
  }
  return EFI_DEVICE_ERROR;
}

// The shipped image inlines both functions: it is booted on a platform whose catalogue is
// the generic entry alone, and then asked once more, through its own catalogue step, to
// take the generic entry, with the record of the part cleared in between. The image keeps
// identification's status nowhere a platform can read it; only whether the entry was taken.
SfdpProbe ProbeShippedImage(Scenario s) {
  FlashCatalogueSpec catalogue;
  catalogue.entries.push_back(GenericCatalogueEntry());
  s.spiFlash.catalogue = catalogue;
  Simulation sim(s);
  SfdpProbe probe;
  const DriverImage &image = sim.image();
  // Every function in the image has the image's calling convention, whatever the host's is.
  const auto tryEntry = reinterpret_cast<uint64_t>(image.Symbol("TryFlashCatalogueEntry"));
  if (tryEntry == 0) throw std::runtime_error(image.Path() + " names no TryFlashCatalogueEntry in its map");
  RunResult r = sim.Start();
  if (r.outcome == Outcome::Completed && sim.platform().imageUnloaded) {
    r.outcome = Outcome::Crashed;
    r.detail = "the image entry failed (" + StatusName(*sim.entryStatus) + "): nothing is left to ask";
  }
  if (r.outcome != Outcome::Completed) {
    probe.status = EFI_NOT_STARTED;
    probe.abort = r;
    Collect(sim, 0, probe);
    return probe;
  }
  Platform &p = sim.platform();
  p.spiFlash.transactions.clear();
  const size_t misuseFrom = p.misuse.size();
  DRIVER_VAR(image, mSfdpValid) = 0;
  DRIVER_VAR(image, mSfdpErase64KOpcode) = 0;
  DRIVER_VAR(image, mActiveFlashPart) = nullptr;
  uint64_t taken = 0;
  r = sim.Run("sfdp probe", [&] {
    UINTN token = kGenericFlashPartToken;
    taken = sim.crossing()->Call(tryEntry, {reinterpret_cast<uint64_t>(&token)}, {sizeof token});
  });
  if (r.outcome != Outcome::Completed) probe.abort = r;
  Collect(sim, misuseFrom, probe);
  probe.status = IdentifyStatusSeen(taken != 0, probe.transactions);
  return probe;
}

}  // namespace

SfdpProbe ProbeSfdp(const std::vector<uint8_t> &sfdp, const std::string &image) {
  Scenario s = DefaultScenario();
  s.name = "sfdp probe";
  s.spiFlash.spi.sfdp = sfdp;
  s.image = image;
  return image.empty() ? ProbeHostBuild(std::move(s)) : ProbeShippedImage(std::move(s));
}

nlohmann::json DecodeSfdp(const std::vector<uint8_t> &sfdp) {
  nlohmann::json j;
  j["image_bytes"] = sfdp.size();
  const uint32_t signature = Le32(sfdp, 0);
  j["signature"] = Hex(signature, 8);
  j["signature_ok"] = signature == 0x50444653;
  if (sfdp.size() < 16) return j;
  j["revision"] = std::to_string(sfdp[5]) + "." + std::to_string(sfdp[4]);
  j["parameter_headers"] = sfdp[6] + 1;
  const uint32_t pointer = Le32(sfdp, 12) & 0xFFFFFF;
  j["first_parameter_header"] = {{"id", Hex(uint32_t{sfdp[15]} << 8 | sfdp[8], 4)},
                                 {"revision", std::to_string(sfdp[10]) + "." + std::to_string(sfdp[9])},
                                 {"length_dwords", sfdp[11]},
                                 {"table_pointer", Hex(pointer, 6)}};
  const size_t bytes = 4 * size_t{sfdp[11]};
  auto T = [&](size_t i) -> int { return i < bytes && pointer + i < sfdp.size() ? sfdp[pointer + i] : -1; };
  nlohmann::json t;
  if (T(0) >= 0) {
    static const char *kErase[] = {"reserved", "4 KB erase", "reserved", "no 4 KB erase"};
    t["block_erase_sizes"] = kErase[T(0) & 3];
    t["write_granularity"] = (T(0) & 4) ? "64 bytes or more" : "1 byte";
    t["volatile_status_register_block_protect"] = (T(0) & 8) != 0;
  }
  if (T(1) >= 0) t["erase_4k_opcode"] = Hex(T(1), 2);
  if (T(7) >= 0) {
    const uint32_t d = Le32(sfdp, pointer + 4);
    t["density"] = Hex(d, 8);
    t["density_bits"] = (d & 0x80000000) ? "2^" + std::to_string(d & 0x7FFFFFFF) : std::to_string(uint64_t{d} + 1);
  }
  nlohmann::json erase = nlohmann::json::array();
  for (size_t i = 0; i < 4; ++i) {
    if (T(29 + 2 * i) < 0) break;
    const int shift = T(28 + 2 * i);
    erase.push_back({{"type", i + 1},
                     {"size_exponent", shift},
                     {"size", shift ? nlohmann::json(uint64_t{1} << shift) : nlohmann::json(nullptr)},
                     {"opcode", Hex(T(29 + 2 * i), 2)}});
  }
  t["erase_types"] = erase;
  j["basic_table"] = t;
  return j;
}

nlohmann::json SfdpProbeJson(const SfdpProbe &probe, const std::vector<uint8_t> &sfdp) {
  nlohmann::json j;
  const FlashPartView &v = probe.part;
  const uint32_t flags = v.spi ? v.spi->Flags : 0;
  j["status"] = StatusName(probe.status);
  j["size"] = v.spi ? v.spi->Size : 0;
  j["size_code"] = v.record ? v.record->SizeCode : 0;
  j["block_size"] = v.spi ? v.spi->BlockSize : 0;
  j["block_count"] = v.record ? v.record->BlockCount : 0;
  j["erase_4k_opcode"] = Hex(probe.erase4KOpcode, 2);
  j["erase_64k_opcode"] = Hex(v.erase64KOpcode, 2);
  j["page_write"] = (flags & (1U << 3)) != 0;
  j["nv_block_protect"] = (flags & (1U << 10)) != 0;
  j["sfdp_valid"] = v.sfdpValid;
  if (probe.abort) j["abort"] = probe.abort->detail;
  j["spi_transactions"] = SpiTransactionsJson(probe.transactions);
  j["misuse"] = probe.misuse;
  j["decode"] = DecodeSfdp(sfdp);
  return j;
}

void SfdpProbeText(const SfdpProbe &probe, const std::vector<uint8_t> &sfdp, std::ostream &out) {
  const nlohmann::json j = SfdpProbeJson(probe, sfdp);
  out << "Generic part identification: " << j["status"].get<std::string>() << "\n";
  if (probe.abort) out << "  run ended: " << probe.abort->detail << "\n";
  out << "  size " << Hex(j["size"].get<uint32_t>()) << " (size code " << j["size_code"].get<unsigned>() << ")\n"
      << "  block size " << Hex(j["block_size"].get<uint32_t>()) << ", block count " << j["block_count"].get<unsigned>()
      << "\n"
      << "  flags: page write " << (j["page_write"].get<bool>() ? 1 : 0) << " (bit 3), non-volatile block protect "
      << (j["nv_block_protect"].get<bool>() ? 1 : 0) << " (bit 10)\n"
      << "  4 KB erase opcode " << j["erase_4k_opcode"].get<std::string>() << ", 64 KB erase opcode "
      << j["erase_64k_opcode"].get<std::string>() << "\n"
      << "  mSfdpValid " << j["sfdp_valid"].get<unsigned>() << "\n";
  SpiTransactionsText(probe.transactions, out);
  for (const std::string &m : probe.misuse) out << "  MISUSE: " << m << "\n";
  out << "\nSFDP decode:\n" << j["decode"].dump(2) << "\n";
}

}  // namespace sim
