#include "Host/SpiFlash/SfdpProbe.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Host/Report/Status.h"
#include "Host/SpiFlash/Record.h"
#include "Host/SpiFlash/Scenario.h"

namespace sim {
namespace {

// Reads a little-endian dword at any offset without a bounds check by the caller. Bytes past the
// end count as 0xFF, so a two-byte image 53 46 read at 0 gives 0xFFFF4653, which can't pass for a
// full signature.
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
  probe.transactions = sim.platform().Part<SpiFlashRecord>().transactions;
  const std::vector<Misuse> &misuse = sim.platform().misuse;
  for (size_t i = misuseFrom; i < misuse.size(); ++i) {
    probe.misuse.push_back(std::string(MisuseKindName(misuse[i].kind)) + ": " + misuse[i].text);
  }
}

// The status identification gives, read back from what the part was asked and answered:
// the 16-byte header with its signature and then the basic table's bytes (at most 16
// dwords) make a part the driver takes; a missing signature it refuses as unsupported,
// a read that did not complete as a device error.
uint64_t IdentifyStatusSeen(const std::vector<SpiTransaction> &transactions) {
  constexpr uint8_t kReadSfdp = 0x5A;
  constexpr size_t kHeaderBytes = 16, kTableLengthAt = 11, kMaxTableDwords = 16;
  static constexpr uint8_t kSignature[] = {'S', 'F', 'D', 'P'};
  std::vector<const SpiTransaction *> reads;
  for (const SpiTransaction &t : transactions) {
    if (t.opcode == kReadSfdp) reads.push_back(&t);
  }
  if (reads.empty() || reads[0]->rx.size() != kHeaderBytes) return EFI_DEVICE_ERROR;
  const std::vector<uint8_t> &header = reads[0]->rx;
  if (!std::equal(std::begin(kSignature), std::end(kSignature), header.begin())) return EFI_UNSUPPORTED;
  size_t table = 0;
  for (size_t i = 1; i < reads.size(); ++i) table += reads[i]->rx.size();
  return table == 4 * std::min<size_t>(header[kTableLengthAt], kMaxTableDwords) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Either build, through its own entry: booted as a runtime image on a platform whose
// catalogue is the generic entry alone, so that its part selection identifies the part
// from its SFDP tables and registers the address of its record, which the report reads
// as the address registration protocol holds it. The driver keeps identification's
// status nowhere a platform sees it: it is read back from the commands.
SfdpProbe ProbeDriver(Scenario s) {
  FlashCatalogueSpec catalogue;
  catalogue.entries.push_back(GenericCatalogueEntry());
  s.Part<SpiFlashSpec>().catalogue = catalogue;
  s.runtimeImage = true;
  Simulation sim(s);
  SfdpProbe probe;
  RunResult r = sim.Start();
  if (r.outcome == Outcome::Completed && sim.platform().imageUnloaded) {
    r.outcome = Outcome::Crashed;
    r.detail = "the image entry failed (" + StatusName(*sim.entryStatus) + ")";
  }
  if (r.outcome != Outcome::Completed) probe.abort = r;
  Collect(sim, 0, probe);
  probe.status = IdentifyStatusSeen(probe.transactions);
  return probe;
}

}  // namespace

SfdpProbe ProbeSfdp(const std::vector<uint8_t> &sfdp, const std::string &image) {
  Scenario s = DefaultScenario();
  s.name = "sfdp probe";
  s.Part<SpiFlashSpec>().spi.sfdp = sfdp;
  s.image = image;
  return ProbeDriver(std::move(s));
}

namespace {

// JESD216 parameter IDs (MSB:LSB); a vendor table carries its manufacturer ID in the LSB.
std::string ParameterTableName(uint16_t id) {
  switch (id) {
    case 0xFF00:
      return "basic flash parameter table";
    case 0xFF81:
      return "sector map table";
    case 0xFF03:
      return "replay protected monotonic counter table";
    case 0xFF84:
      return "4-byte address instruction table";
    default:
      break;
  }
  // An ID with 0xFF in its high byte but no name above is shown whole; otherwise the low byte is
  // the manufacturer, so 0x0012 is a table of manufacturer 0x12.
  if ((id >> 8) == 0xFF) return "JEDEC table " + Hex(id, 4);
  return "vendor table of manufacturer " + Hex(id & 0xFF, 2);
}

const char *AddressBytes(unsigned field) {
  static const char *kNames[] = {"3-byte only", "3- or 4-byte", "4-byte only", "reserved"};
  return kNames[field & 3];
}

}  // namespace

// Keys are added only as far as the bytes reach, so a reader must test for a key before using it.
// An image under 16 bytes yields just its size and signature fields.
nlohmann::json DecodeSfdp(const std::vector<uint8_t> &sfdp) {
  nlohmann::json j;
  j["image_bytes"] = sfdp.size();
  const uint32_t signature = Le32(sfdp, 0);
  j["signature"] = Hex(signature, 8);
  j["signature_ok"] = signature == 0x50444653;
  if (sfdp.size() < 16) return j;
  j["revision"] = std::to_string(sfdp[5]) + "." + std::to_string(sfdp[4]);
  // The header stores the count less one: 0 means one parameter header, 255 means 256.
  const unsigned count = sfdp[6] + 1U;
  j["parameter_header_count"] = count;
  nlohmann::json headers = nlohmann::json::array();
  for (unsigned h = 0; h < count; ++h) {
    const size_t at = 8 + 8 * size_t{h};
    if (at + 8 > sfdp.size()) {
      // Such an entry has no keys but these two. Later headers lie further on and would be cut
      // short too, so the loop ends.
      headers.push_back({{"index", h}, {"cut_short", true}});
      break;
    }
    const uint16_t id = static_cast<uint16_t>(sfdp[at + 7] << 8 | sfdp[at]);
    // The pointer is three bytes wide; the mask removes the fourth, which is the high byte of the
    // ID.
    const uint32_t pointer = Le32(sfdp, at + 4) & 0xFFFFFF;
    const size_t bytes = 4 * size_t{sfdp[at + 3]};
    headers.push_back({{"index", h},
                       {"id", Hex(id, 4)},
                       {"name", ParameterTableName(id)},
                       {"decoded", h == 0 && id == 0xFF00},
                       {"revision", std::to_string(sfdp[at + 2]) + "." + std::to_string(sfdp[at + 1])},
                       {"length_dwords", sfdp[at + 3]},
                       {"table_pointer", Hex(pointer, 6)},
                       {"in_image", pointer + bytes <= sfdp.size()}});
  }
  j["parameter_headers"] = headers;
  // The first header is the one the driver reads, and the basic table it points to.
  const uint32_t pointer = Le32(sfdp, 12) & 0xFFFFFF;
  const size_t bytes = 4 * size_t{sfdp[11]};
  // Gives byte i of the basic table, or -1 when it lies beyond the table's declared length or the
  // image's end. Real bytes are 0 to 255, so a sign test tells absent from present.
  auto T = [&](size_t i) -> int { return i < bytes && pointer + i < sfdp.size() ? sfdp[pointer + i] : -1; };
  nlohmann::json t;
  // Testing the pointer first keeps the subtraction from wrapping. A 36-byte table at 16 in a
  // 40-byte image has min(36, 24) / 4 = 6 dwords.
  t["dwords_in_image"] = pointer < sfdp.size() ? std::min(bytes, sfdp.size() - pointer) / 4 : 0;
  if (T(0) >= 0) {
    static const char *kErase[] = {"reserved", "4 KB erase", "reserved", "no 4 KB erase"};
    t["block_erase_sizes"] = kErase[T(0) & 3];
    t["write_granularity"] = (T(0) & 4) ? "64 bytes or more" : "1 byte";
    t["volatile_status_register_block_protect"] = (T(0) & 8) != 0;
  }
  if (T(1) >= 0) t["erase_4k_opcode"] = Hex(T(1), 2);
  if (T(2) >= 0) t["address_bytes"] = AddressBytes((T(2) >> 1) & 3);
  // Byte 7 is the last of dword 2, so its presence proves the whole density is there. With the top
  // bit clear the field is the highest bit number: 0x07FFFFFF gives 134217728 bits.
  if (T(7) >= 0) {
    const uint32_t d = Le32(sfdp, pointer + 4);
    t["density"] = Hex(d, 8);
    t["density_bits"] = (d & 0x80000000) ? "2^" + std::to_string(d & 0x7FFFFFFF) : std::to_string(uint64_t{d} + 1);
  }
  nlohmann::json erase = nlohmann::json::array();
  for (size_t i = 0; i < 4; ++i) {
    // Each type is an exponent byte followed by its opcode, from byte 28 on. If the opcode is
    // present, so is the exponent before it. The pair 0C 20 reads as 4096 bytes with opcode 0x20;
    // exponent 0 marks an unused type and gets a null size.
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

std::vector<std::string> SfdpWarnings(const SfdpProbe &probe, const std::vector<uint8_t> &sfdp) {
  std::vector<std::string> w;
  if (sfdp.empty()) {
    w.push_back("the file is empty: there is no SFDP space to read");
    return w;
  }
  const FlashPartView &v = probe.part;
  if (probe.abort) w.push_back("the identification did not finish: " + probe.abort->detail);
  if (EFI_ERROR(probe.status)) {
    w.push_back(std::string("the driver refuses the part: ") + StatusName(probe.status) +
                (Le32(sfdp, 0) != 0x50444653 ? " (no \"SFDP\" signature)" : ""));
    return w;
  }
  if (sfdp.size() < 16) w.push_back("the image is cut short inside the SFDP header (16 bytes)");
  if (sfdp.size() >= 16) {
    // The driver takes the whole 24-bit pointer.
    const uint32_t pointer = Le32(sfdp, 12) & 0xFFFFFF;
    const size_t want = 4 * size_t{std::min<uint8_t>(sfdp[11], 16)};
    if (pointer + want > sfdp.size()) {
      w.push_back("the basic table is cut short: the driver reads " + std::to_string(want) + " bytes from " +
                  Hex(pointer, pointer > 0xFF ? 6 : 2) + ", the image ends at " + Hex(sfdp.size()));
    }
    if (sfdp[11] < 9) {
      w.push_back("the basic table has " + std::to_string(sfdp[11]) +
                  " dwords: the density or the erase types (dwords 2, 8 and 9) are not read");
    }
  }
  if (v.spi && v.spi->BlockSize == 0) {
    w.push_back("no 4 KB erase: the block size stays 0, so the part has no usable erase block");
  }
  if (v.spi && v.spi->Size == 0) w.push_back("the size came out 0: the part has no usable space");
  return w;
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
  // Kept in the driver's own memory only; the decode below has the table's own.
  j["erase_64k_opcode"] = nullptr;
  j["page_write"] = (flags & (1U << 3)) != 0;
  j["nv_block_protect"] = (flags & (1U << 10)) != 0;
  j["sfdp_valid"] = nullptr;
  if (probe.abort) j["abort"] = probe.abort->detail;
  j["spi_transactions"] = SpiTransactionsJson(probe.transactions);
  j["misuse"] = probe.misuse;
  j["decode"] = DecodeSfdp(sfdp);
  j["warnings"] = SfdpWarnings(probe, sfdp);
  return j;
}

void SfdpProbeText(const SfdpProbe &probe, const std::vector<uint8_t> &sfdp, std::ostream &out) {
  const FlashPartView &v = probe.part;
  const uint32_t flags = v.spi ? v.spi->Flags : 0;
  out << "Generic part identification: " << StatusName(probe.status) << "\n";
  if (probe.abort) out << "  run ended: " << probe.abort->detail << "\n";
  out << "  size " << Hex(v.spi ? v.spi->Size : 0) << " (size code " << unsigned(v.record ? v.record->SizeCode : 0)
      << ")\n"
      << "  block size " << Hex(v.spi ? v.spi->BlockSize : 0) << ", block count "
      << (v.record ? v.record->BlockCount : 0) << "\n"
      << "  flags: page write " << ((flags >> 3) & 1) << " (bit 3), non-volatile block protect " << ((flags >> 10) & 1)
      << " (bit 10)\n"
      << "  4 KB erase opcode " << Hex(probe.erase4KOpcode, 2)
      << ", 64 KB erase opcode not visible (the driver keeps it in its own memory)\n"
      << "  SFDP discovery " << (probe.status == EFI_SUCCESS ? "succeeded" : "did not succeed")
      << " (as the part's answers show)\n";
  SpiTransactionsText(probe.transactions, out);
  for (const std::string &m : probe.misuse) out << "  MISUSE: " << m << "\n";

  const nlohmann::json d = DecodeSfdp(sfdp);
  out << "\nSFDP space: " << sfdp.size() << " bytes, signature " << d["signature"].get<std::string>()
      << (d["signature_ok"].get<bool>() ? " (\"SFDP\")" : " (not \"SFDP\")") << "\n";
  if (d.contains("revision")) {
    out << "  revision " << d["revision"].get<std::string>() << ", " << d["parameter_header_count"].get<unsigned>()
        << " parameter header(s)\n";
  }
  if (d.contains("parameter_headers")) {
    for (const auto &h : d["parameter_headers"]) {
      out << "  header " << h["index"].get<unsigned>() << ": ";
      if (h.contains("cut_short")) {
        out << "cut short by the end of the image\n";
        continue;
      }
      out << h["id"].get<std::string>() << " " << h["name"].get<std::string>() << ", revision "
          << h["revision"].get<std::string>() << ", " << h["length_dwords"].get<unsigned>() << " dwords at "
          << h["table_pointer"].get<std::string>() << (h["in_image"].get<bool>() ? "" : " (past the image's end)")
          << (h["decoded"].get<bool>() ? "" : " - not decoded here") << "\n";
    }
  }
  if (d.contains("basic_table")) {
    const auto &t = d["basic_table"];
    out << "  basic table (" << t["dwords_in_image"].get<size_t>() << " dwords in the image):\n";
    if (t.contains("block_erase_sizes")) {
      out << "    erase: " << t["block_erase_sizes"].get<std::string>() << ", opcode "
          << t.value("erase_4k_opcode", std::string("-")) << "; write granularity "
          << t["write_granularity"].get<std::string>() << "; volatile status register block protect "
          << (t["volatile_status_register_block_protect"].get<bool>() ? "yes" : "no") << "\n";
    }
    if (t.contains("address_bytes")) out << "    address bytes: " << t["address_bytes"].get<std::string>() << "\n";
    if (t.contains("density")) {
      out << "    density " << t["density"].get<std::string>() << " (" << t["density_bits"].get<std::string>()
          << " bits)\n";
    }
    for (const auto &e : t["erase_types"]) {
      out << "    erase type " << e["type"].get<unsigned>() << ": ";
      if (e["size"].is_null()) {
        out << "unused\n";
      } else {
        out << e["size"].get<uint64_t>() << " bytes, opcode " << e["opcode"].get<std::string>() << "\n";
      }
    }
  }
  const std::vector<std::string> warnings = SfdpWarnings(probe, sfdp);
  if (!warnings.empty()) out << "\nWarnings:\n";
  for (const std::string &w : warnings) out << "  " << w << "\n";
}

}  // namespace sim
