// The report's SPI flash part: the catalogue walk and the part chosen, every SPI
// command on the bus, the SMI control register around each flash hold, and what the
// flash models refused.
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "Guid/PcdTokenSpaces.h"
#include "Host/Platform/Areas.h"
#include "Host/Report/Report.h"
#include "Host/Memory/RawMemory.h"
#include "Host/Report/Status.h"
#include "Host/SpiFlash/PartView.h"
#include "Host/SpiFlash/Record.h"
#include "Host/SpiFlash/Scenario.h"
#include "Library/SpiFlashLib.h"

namespace sim {

namespace {

// The record of the active part, where the driver hands the platform a way to it: as a
// runtime image it registers the address of its pointer to the record with the address
// registration protocol, which converts that pointer for the OS. Among the registered
// addresses, the one that leads into the image to a record as the driver writes it
// (its reserved field 0xFFFF, its interface in the image too). Nothing else shows it.
std::optional<uint64_t> RegisteredRecord(const Platform &p) {
  for (const auto &[address, registrations] : RegisteredAddresses(p)) {
    if (registrations <= 0 || !p.InDriverImage(address) || !p.InDriverImage(address + 7)) continue;
    const uint64_t record = RawLoad64(address);
    if (!p.InDriverImage(record) || !p.InDriverImage(record + sizeof(FLASH_PART_RECORD) - 1)) continue;
    FLASH_PART_RECORD r{};
    RawCopy(&r, reinterpret_cast<const void *>(record), sizeof r);
    const uint64_t interface = reinterpret_cast<uint64_t>(r.Interface);
    if (r.Reserved == 0xFFFF && interface != 0 && p.InDriverImage(interface)) return record;
  }
  return std::nullopt;
}

}  // namespace

FlashPartView ReadFlashPart(const Simulation &sim) {
  FlashPartView v;
  const Platform &p = sim.platform();
  if (const PcdEntry *e = p.pcd.Find(gFlashPartCatalogueTokenSpaceGuid, kSelectedFlashPartToken)) {
    v.selectedToken = e->value;
  }
  std::vector<uint64_t> lookedUpAt;
  for (const PcdDatabase::PtrRead &r : p.pcd.ptrReads) {
    if (!SameGuid(r.space, gFlashPartCatalogueTokenSpaceGuid)) continue;
    v.tokensTried.push_back(r.token);
    lookedUpAt.push_back(r.busAccesses);
  }
  lookedUpAt.push_back(p.bus.Accesses());
  for (size_t i = 0; i + 1 < lookedUpAt.size(); ++i) v.accessesPerToken.push_back(lookedUpAt[i + 1] - lookedUpAt[i]);
  const std::optional<uint64_t> at = RegisteredRecord(p);
  if (!at) return v;
  FLASH_PART_RECORD r{};
  RawCopy(&r, reinterpret_cast<const void *>(*at), sizeof r);
  v.record = r;
  const uint64_t interface = reinterpret_cast<uint64_t>(r.Interface);
  if (r.InterfaceType < FlashTypeSpi && p.InDriverImage(interface + sizeof(PARALLEL_FLASH_INTERFACE) - 1)) {
    PARALLEL_FLASH_INTERFACE i{};
    RawCopy(&i, r.Interface, sizeof i);
    v.parallel = i;
  } else if (r.InterfaceType == FlashTypeSpi && p.InDriverImage(interface + sizeof(SPI_FLASH_INTERFACE) - 1)) {
    SPI_FLASH_INTERFACE i{};
    RawCopy(&i, r.Interface, sizeof i);
    v.spi = i;
  }
  return v;
}

// An empty list still gives a JSON array, so readers of the report need no special case for a boot
// without SPI traffic.
nlohmann::json SpiTransactionsJson(const std::vector<SpiTransaction> &transactions) {
  nlohmann::json commands = nlohmann::json::array();
  for (const SpiTransaction &t : transactions) {
    commands.push_back({{"opcode", Hex(t.opcode, 2)},
                        {"tx", HexBytes(t.tx.data(), t.tx.size())},
                        {"rx", HexBytes(t.rx.data(), t.rx.size())}});
  }
  return commands;
}

void SpiTransactionsText(const std::vector<SpiTransaction> &transactions, std::ostream &out) {
  out << "  SPI commands: " << transactions.size() << "\n";
  for (const SpiTransaction &t : transactions) {
    out << "    " << Hex(t.opcode, 2) << " tx [" << HexBytes(t.tx.data(), t.tx.size()) << "] rx ["
        << HexBytes(t.rx.data(), t.rx.size()) << "]\n";
  }
}

namespace {

// The FCH decodes the boot flash into the 16 MiB below 4 GiB; a parallel part answers
// its ID and unlock commands only there.
constexpr uint64_t kFlashWindowBase = 0xFF000000, kFlashWindowEnd = 0x100000000ULL;

// The first of a parallel entry's addresses (ID word, command A, command B) that its
// identification would touch outside the flash window, as text; empty when none.
std::string AddressOutsideWindow(unsigned type, const std::vector<uint8_t> &interface) {
  static constexpr const char *kNames[] = {"ID address", "command address A", "command address B"};
  static constexpr unsigned kUsed[] = {3, 1};  // type 0 unlocks through both command addresses
  for (unsigned i = 0; i < kUsed[type]; ++i) {
    uint64_t a = 0;
    for (unsigned b = 0; b < 8; ++b) {
      const size_t at = FLASH_PARALLEL_ID_ADDRESS + 8 * i + b;
      if (at < interface.size()) a |= uint64_t{interface[at]} << (8 * b);
    }
    const uint64_t width = i == 0 ? 2 : 1;
    if (a < kFlashWindowBase || a > kFlashWindowEnd - width) return std::string(kNames[i]) + " " + Hex(a);
  }
  return {};
}

// One row of the catalogue walk. The inputs object grows as the walk learns more, so a token
// refused early carries its token number alone.
struct TokenDecision {
  uint64_t token;
  std::string decision, why;
  nlohmann::json inputs;
};

// Each catalogue token the driver looked up, why it was kept or refused: from the PCDs
// it read, the hardware accesses it made between one lookup and the next (none: the
// entry was not probed), the ID commands on the bus (one per SPI candidate probed, in
// order), the token it stored and the catalogue the scenario gave.
std::vector<TokenDecision> CatalogueDecisions(const Simulation &sim, const FlashPartView &v) {
  std::vector<TokenDecision> out;
  const Scenario &s = sim.scenario();
  std::vector<const SpiTransaction *> idReads;
  for (const SpiTransaction &t : sim.platform().Part<SpiFlashRecord>().transactions) {
    if (t.opcode != 0x5A) idReads.push_back(&t);
  }
  // The last entry under a token is the one the platform holds.
  std::unordered_map<uint64_t, const FlashCatalogueEntry *> entries;
  if (const std::optional<FlashCatalogueSpec> &catalogue = s.Part<SpiFlashSpec>().catalogue) {
    for (const FlashCatalogueEntry &c : catalogue->entries) entries[c.token] = &c;
  }
  size_t nextIdRead = 0;
  for (size_t n = 0; n < v.tokensTried.size(); ++n) {
    const uint64_t token = v.tokensTried[n];
    TokenDecision d{token, "", "", {{"token", Hex(token, 8)}}};
    const auto found = entries.find(token);
    const FlashCatalogueEntry *e = found == entries.end() ? nullptr : found->second;
    if (e == nullptr || e->main.size() < FLASH_MAIN_ENTRY_SIZE) {
      d.decision = "refused";
      d.why = "no main entry in the catalogue under this token";
      out.push_back(d);
      continue;
    }
    const unsigned type = e->main[FLASH_MAIN_INTERFACE_TYPE];
    uint32_t id = 0;
    for (int i = 0; i < 4; ++i) id |= uint32_t{e->main[FLASH_MAIN_ID + i]} << (8 * i);
    d.inputs["interface_type"] = type;
    d.inputs["expected_id"] = Hex(id, 8);
    const bool generic = id == kGenericFlashPartToken;
    const bool probed = v.accessesPerToken[n] != 0;
    d.inputs["probed"] = probed;
    std::string answered;
    // An SPI candidate that made no access sent no ID command.
    if (type == FlashTypeSpi && !generic && probed && nextIdRead < idReads.size()) {
      const SpiTransaction &t = *idReads[nextIdRead++];
      answered = t.rx.empty() ? std::string("nothing") : HexBytes(t.rx.data(), t.rx.size());
      d.inputs["id_command"] = Hex(t.opcode, 2);
      d.inputs["answered"] = answered;
    }
    if (v.selectedToken && *v.selectedToken == token) {
      d.decision = "chosen";
      d.why = generic ? "the generic SPI part: identified from its SFDP tables"
                      : "identified" + (answered.empty() ? std::string() : ": the part answered " + answered);
    } else {
      d.decision = "refused";
      const std::string outside = type <= FlashTypeParallelDirect && e->interface
                                      ? AddressOutsideWindow(type, *e->interface)
                                      : std::string();
      if (!e->interface) {
        d.why = "the entry has no interface entry";
      } else if (!probed && !outside.empty()) {
        d.why = "not probed: its " + outside + " lies outside the flash window " + Hex(kFlashWindowBase) + ".." +
                Hex(kFlashWindowEnd - 1);
      } else if (!probed) {
        d.why = "not probed: the driver made no access for it";
      } else if (generic) {
        d.why = "the generic SPI part was not identified from SFDP";
      } else if (!answered.empty()) {
        d.why = "the part answered " + answered + ", the entry expects " + Hex(id, 8);
      } else {
        d.why = "the part fitted is not a type " + std::to_string(type) + " part with ID " + Hex(id, 8);
      }
    }
    out.push_back(d);
  }
  return out;
}

// Stops at the first zero byte or after all 32, so a completely filled field needs no terminator.
// Bytes outside printable ASCII become dots: 41 42 09 00 gives "AB.".
std::string InfoText(const UINT8 (&info)[32]) {
  std::string s;
  for (UINT8 c : info) {
    if (c == 0) break;
    s.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
  }
  return s;
}

nlohmann::json RecordJson(const FlashPartView &v) {
  // No active part becomes JSON null rather than an empty object.
  if (!v.record) return nullptr;
  const FLASH_PART_RECORD &r = *v.record;
  nlohmann::json j = {{"interface_type", r.InterfaceType},
                      {"id", Hex(r.Id, 8)},
                      {"auxiliary", Hex(r.Auxiliary, 8)},
                      {"size_code", r.SizeCode},
                      {"info1", InfoText(r.Info1)},
                      {"info2", InfoText(r.Info2)},
                      {"block_size_256", r.BlockSize256},
                      {"block_count", r.BlockCount},
                      {"reserved", Hex(r.Reserved, 4)}};
  // The "interface" key is added only when ReadFlashPart made one of the copies, so its absence
  // means that the record had no usable interface.
  if (v.parallel) {
    j["interface"] = {{"id_address", Hex(v.parallel->IdAddress)},
                      {"command_address_a", Hex(v.parallel->CommandAddressA)},
                      {"command_address_b", Hex(v.parallel->CommandAddressB)}};
  } else if (v.spi) {
    j["interface"] = {{"commands", HexBytes(v.spi->Commands, sizeof v.spi->Commands)},
                      {"flags", Hex(v.spi->Flags, 8)},
                      {"parameters", HexBytes(v.spi->Parameters, sizeof v.spi->Parameters)},
                      {"size", v.spi->Size},
                      {"block_size", v.spi->BlockSize},
                      {"auxiliary", Hex(v.spi->Auxiliary, 8)}};
  }
  return j;
}

}  // namespace

void SpiFlashJson(const BootRun &run, nlohmann::json &j) {
  const FlashPartView v = ReadFlashPart(*run.sim);
  nlohmann::json tried = nlohmann::json::array();
  for (uint64_t t : v.tokensTried) tried.push_back(Hex(t, 8));
  if (!j.contains("decisions")) j["decisions"] = nlohmann::json::array();
  for (const TokenDecision &d : CatalogueDecisions(*run.sim, v)) {
    j["decisions"].push_back({{"area", "flash part"},
                              {"decision", "token " + Hex(d.token, 8) + " " + d.decision},
                              {"why", d.why},
                              {"inputs", d.inputs}});
  }
  j["flash_part"] = {{"selected_token", v.selectedToken ? nlohmann::json(Hex(*v.selectedToken, 8)) : nlohmann::json(nullptr)},
                     {"tokens_tried", tried},
                     {"record", RecordJson(v)},
                     // The SFDP outcome stays in the driver's own memory: its reads are the 0x5A commands.
                     {"sfdp_valid", nullptr},
                     {"erase_64k_opcode", nullptr}};

  const SpiFlashRecord &rec = run.sim->platform().Part<SpiFlashRecord>();
  j["flash_part"]["psp_flag_polls"] = rec.pspFlagPolls;
  j["spi_transactions"] = SpiTransactionsJson(rec.transactions);
  nlohmann::json holds = nlohmann::json::array();
  for (const SmiHold &h : rec.smiHolds) {
    holds.push_back({{"before", Hex(h.before, 8)},
                     {"during", Hex(h.during, 8)},
                     {"after", h.after ? nlohmann::json(Hex(*h.after, 8)) : nlohmann::json(nullptr)}});
  }
  j["smi_control"] = holds;
  j["flash_misuse"] = rec.misuse;
}

void SpiFlashText(const BootRun &run, std::ostream &out) {
  const FlashPartView v = ReadFlashPart(*run.sim);
  const SpiFlashRecord &rec = run.sim->platform().Part<SpiFlashRecord>();
  out << "Flash part:\n";
  out << "  tokens tried:";
  if (v.tokensTried.empty()) out << " none";
  for (uint64_t t : v.tokensTried) out << " " << Hex(t, 8);
  out << "\n";
  for (const TokenDecision &d : CatalogueDecisions(*run.sim, v)) {
    out << "    " << Hex(d.token, 8) << " " << d.decision << ": " << d.why << "\n";
  }
  out << "  PcdSelectedFlashPartToken: " << (v.selectedToken ? Hex(*v.selectedToken, 8) : std::string("(not defined)"))
      << "\n";
  if (v.record) {
    const FLASH_PART_RECORD &r = *v.record;
    out << "  active part: type " << r.InterfaceType << ", id " << Hex(r.Id, 8) << ", size code " << unsigned(r.SizeCode)
        << ", " << r.BlockCount << " blocks of " << (unsigned(r.BlockSize256) * 256) << " bytes";
    if (!InfoText(r.Info1).empty()) out << ", \"" << InfoText(r.Info1) << "\"";
    out << "\n";
    if (v.spi) {
      out << "  SPI interface: size " << Hex(v.spi->Size) << ", block size " << Hex(v.spi->BlockSize) << ", flags "
          << Hex(v.spi->Flags, 8) << ", 4 KB erase " << Hex(v.spi->Commands[1], 2) << "\n";
    }
  } else {
    out << "  active part: not visible (the driver hands the platform its record's address only as a runtime "
           "image)\n";
  }
  out << "  SFDP outcome: not visible (the driver keeps it in its own memory; its SFDP reads are the 0x5A commands)\n";
  out << "  PSP flag polls: " << rec.pspFlagPolls << "\n";
  SpiTransactionsText(rec.transactions, out);
  for (const SmiHold &h : rec.smiHolds) {
    out << "  SMI control: " << Hex(h.before, 8) << " -> " << Hex(h.during, 8) << " while held -> "
        << (h.after ? Hex(*h.after, 8) : std::string("(never restored)")) << "\n";
  }
  for (const std::string &m : rec.misuse) out << "  FLASH MISUSE: " << m << "\n";
}

}  // namespace sim
