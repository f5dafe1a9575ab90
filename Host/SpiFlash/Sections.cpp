// The scenario sections of the SPI flash: [spi_flash], [parallel_flash], [psp], [fch],
// cpu.signature, [flash_catalogue] and [[flash_part]].
#include <unordered_set>

#include "Host/Platform/Areas.h"
#include "Host/Scenario/ScenarioReader.h"

namespace sim {
namespace {

// A file named by a scenario is found next to the scenario file.
std::vector<uint8_t> ReadSfdp(const Scenario &s, const std::string &key, const std::string &name) {
  return ReadInputFile(NextToScenario(s.source, name), "key `" + key + "`", kSfdpLimit);
}

uint32_t U32(ScenarioReader &r, const toml::table &t, const std::string &path, const std::string &key, uint32_t dflt) {
  return static_cast<uint32_t>(r.Int(t, path, key, 0, 0xFFFFFFFF).value_or(dflt));
}

void LoadSpiPart(ScenarioReader &r, Scenario &s) {
  const toml::table *t = r.Table("spi_flash");
  if (t == nullptr) return;
  SpiPartSpec &p = s.spiFlash.spi;
  if (auto v = r.Bool(*t, "spi_flash", "present")) p.present = *v;
  if (auto v = r.Int(*t, "spi_flash", "read_id_opcode", 0, 0xFF)) p.readIdOpcode = static_cast<uint8_t>(*v);
  if (auto v = r.Bytes(*t, "spi_flash", "jedec_id")) p.jedecId = *v;
  if (auto v = r.String(*t, "spi_flash", "sfdp")) {
    if (*v == "none") {
      p.sfdp = std::vector<uint8_t>{};
      p.sfdpSource = "none";
    } else if (*v != "built-in") {
      p.sfdp = ReadSfdp(s, "spi_flash.sfdp", *v);
      p.sfdpSource = *v;
    }
  }
  if (auto v = r.Int(*t, "spi_flash", "busy_polls", 0, 1000000)) p.busyPolls = static_cast<unsigned>(*v);
  p.controlSettings = U32(r, *t, "spi_flash", "control_settings", p.controlSettings);
}

void LoadParallelPart(ScenarioReader &r, Scenario &s) {
  const toml::table *t = r.Table("parallel_flash");
  if (t == nullptr) return;
  ParallelPartSpec p;
  if (auto v = r.Int(*t, "parallel_flash", "base", 0, 0xFFFFFFFF)) p.base = static_cast<uint64_t>(*v);
  if (auto v = r.Int(*t, "parallel_flash", "size", 2, 0x10000000)) p.size = static_cast<uint64_t>(*v);
  if (auto v = r.String(*t, "parallel_flash", "method")) {
    if (*v != "unlock" && *v != "direct") r.Fail("parallel_flash.method", "expected \"unlock\" or \"direct\"");
    p.unlock = (*v == "unlock");
  }
  if (auto v = r.Int(*t, "parallel_flash", "id", 0, 0xFFFF)) p.id = static_cast<uint16_t>(*v);
  if (auto v = r.Int(*t, "parallel_flash", "command_offset_a", 0, 0xFFFFFFF)) p.commandOffsetA = static_cast<uint64_t>(*v);
  if (auto v = r.Int(*t, "parallel_flash", "command_offset_b", 0, 0xFFFFFFF)) p.commandOffsetB = static_cast<uint64_t>(*v);
  if (p.commandOffsetA >= p.size || p.commandOffsetB >= p.size) {
    r.Fail("parallel_flash.command_offset_a", "the command offsets must lie inside the part's size");
  }
  s.spiFlash.parallel = p;
}

void LoadPspFchCpu(ScenarioReader &r, Scenario &s) {
  if (const toml::table *t = r.Table("psp")) {
    s.spiFlash.psp.smnValue = U32(r, *t, "psp", "smn_value", s.spiFlash.psp.smnValue);
    if (auto v = r.Int(*t, "psp", "hold_polls", 0, INT64_MAX)) s.spiFlash.psp.holdPolls = static_cast<uint64_t>(*v);
  }
  if (const toml::table *t = r.Table("fch")) s.spiFlash.smiControl = U32(r, *t, "fch", "smi_control", s.spiFlash.smiControl);
  if (const toml::table *t = r.Table("cpu")) s.spiFlash.cpuSignature = U32(r, *t, "cpu", "signature", s.spiFlash.cpuSignature);
}

std::vector<uint8_t> InfoBytes(ScenarioReader &r, const toml::table &t, const std::string &path,
                               const std::string &key) {
  const auto text = r.String(t, path, key);
  return std::vector<uint8_t>(text->begin(), text->end());
}

FlashCatalogueEntry LoadPart(ScenarioReader &r, const toml::table &t, const std::string &path) {
  FlashCatalogueEntry e;
  const auto token = r.Int(t, path, "token", 1, 0xFFFFFFFF);
  if (!token) r.Fail(KeyPath(path, "token"), "a catalogue entry needs its token number");
  e.token = static_cast<uint64_t>(*token);
  if (e.token == kSelectedFlashPartToken) {
    r.Fail(KeyPath(path, "token"), "0x20000001 is PcdSelectedFlashPartToken (flash_catalogue.selected_token)");
  }
  const bool generic = e.token == kGenericFlashPartToken;
  const auto type = static_cast<uint8_t>(r.Int(t, path, "interface_type", 0, 0xFF).value_or(3));
  const uint32_t id = U32(r, t, path, "id", generic ? static_cast<uint32_t>(kGenericFlashPartToken) : 0);
  const uint32_t aux = U32(r, t, path, "auxiliary", 0);
  const auto bs = static_cast<uint16_t>(r.Int(t, path, "block_size_256", 0, 0xFFFF).value_or(generic ? 0 : 0x10));
  const auto bc = static_cast<uint16_t>(r.Int(t, path, "block_count", 0, 0xFFFF).value_or(generic ? 0 : 0x1000));
  e.main = MainEntryBytes(type, id, aux, bs, bc);
  if (auto v = r.Bytes(t, path, "main_bytes")) e.main = *v;

  if (type < 3) {
    const uint64_t idAddress = U32(r, t, path, "id_address", 0xFFF00000);
    e.interface = ParallelInterfaceBytes(idAddress, U32(r, t, path, "command_address_a", 0xFFF05555),
                                         U32(r, t, path, "command_address_b", 0xFFF02AAA));
  } else {
    SpiInterfaceFields f;
    if (auto v = r.Bytes(t, path, "commands")) {
      if (v->size() > 12) r.Fail(KeyPath(path, "commands"), "at most 12 opcodes");
      f.commands = *v;
    }
    f.flagBits = static_cast<uint8_t>(r.Int(t, path, "flag_bits_2_0", 0, 7).value_or(0));
    f.pageWrite = r.Bool(t, path, "page_write").value_or(false);
    f.idLength = static_cast<uint8_t>(r.Int(t, path, "id_length", 0, 0xFF).value_or(3));
    f.flagBits9to7 = static_cast<uint8_t>(r.Int(t, path, "flag_bits_9_7", 0, 7).value_or(0));
    f.nvBlockProtect = r.Bool(t, path, "nv_block_protect").value_or(false);
    if (auto v = r.Bytes(t, path, "parameters")) {
      if (v->size() > 4) r.Fail(KeyPath(path, "parameters"), "at most 4 bytes");
      f.parameters = *v;
    }
    f.blockSize = U32(r, t, path, "block_size", generic ? 0 : 0x1000);
    f.auxiliary = U32(r, t, path, "spi_auxiliary", 0);
    e.interface = SpiInterfaceBytes(f);
  }
  if (auto v = r.Bytes(t, path, "interface_bytes")) e.interface = *v;
  if (auto v = r.Bool(t, path, "has_interface"); v && !*v) e.interface.reset();
  if (t.contains("info1")) e.info1 = InfoBytes(r, t, path, "info1");
  if (t.contains("info2")) e.info2 = InfoBytes(r, t, path, "info2");
  return e;
}

void LoadCatalogue(ScenarioReader &r, Scenario &s) {
  const toml::table *t = r.Table("flash_catalogue");
  const auto parts = r.TableArray("flash_part");
  if (t == nullptr && parts.empty()) return;
  FlashCatalogueSpec c;
  bool generic = true;
  if (t != nullptr) {
    c.selectedToken = U32(r, *t, "flash_catalogue", "selected_token", 0);
    generic = r.Bool(*t, "flash_catalogue", "generic").value_or(true);
  }
  bool haveGeneric = false;
  std::unordered_set<uint64_t> tokens;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string path = "flash_part[" + std::to_string(i) + "]";
    FlashCatalogueEntry e = LoadPart(r, *parts[i], path);
    if (!tokens.insert(e.token).second) r.Fail(KeyPath(path, "token"), "token number used twice");
    haveGeneric |= e.token == kGenericFlashPartToken;
    c.entries.push_back(std::move(e));
  }
  if (generic && !haveGeneric) c.entries.push_back(GenericCatalogueEntry());
  s.spiFlash.catalogue = std::move(c);
}

}  // namespace

void LoadSpiFlashSections(ScenarioReader &r, Scenario &s) {
  LoadSpiPart(r, s);
  LoadParallelPart(r, s);
  LoadPspFchCpu(r, s);
  LoadCatalogue(r, s);
}

}  // namespace sim
