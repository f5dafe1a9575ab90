// The scenario sections of the SPI flash: [spi_flash], [parallel_flash], [psp], [fch],
// cpu.signature, [flash_catalogue] and [[flash_part]].
#include <unordered_set>

#include "Host/Platform/Areas.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Scenario/ScenarioReader.h"
#include "Host/SpiFlash/Scenario.h"

namespace sim {
namespace {

// A file named by a scenario is found next to the scenario file.
std::vector<uint8_t> ReadSfdp(const Scenario &s, const std::string &key, const std::string &name) {
  return ReadInputFile(NextToScenario(s.source, name), "key `" + key + "`", kSfdpLimit);
}

uint32_t U32(ScenarioSection &sec, const std::string &key, uint32_t dflt) {
  return static_cast<uint32_t>(sec.Int(key, 0, 0xFFFFFFFF).value_or(dflt));
}

void LoadSpiPart(ScenarioReader &r, const Scenario &s, SpiPartSpec &p) {
  ScenarioSection sec = r.Section("spi_flash");
  if (!sec) return;
  sec.Bool("present", p.present);
  sec.Int("read_id_opcode", p.readIdOpcode, 0, 0xFF);
  sec.Bytes("jedec_id", p.jedecId);
  if (auto v = sec.String("sfdp")) {
    if (*v == "none") {
      p.sfdp = std::vector<uint8_t>{};
      p.sfdpSource = "none";
    } else if (*v != "built-in") {
      p.sfdp = ReadSfdp(s, "spi_flash.sfdp", *v);
      p.sfdpSource = *v;
    }
  }
  sec.Int("busy_polls", p.busyPolls, 0, 1000000);
  p.controlSettings = U32(sec, "control_settings", p.controlSettings);
}

void LoadParallelPart(ScenarioReader &r, SpiFlashSpec &f) {
  ScenarioSection sec = r.Section("parallel_flash");
  if (!sec) return;
  ParallelPartSpec p;
  sec.Int("base", p.base, 0, 0xFFFFFFFF);
  sec.Int("size", p.size, 2, 0x10000000);
  if (auto v = sec.String("method")) {
    if (*v != "unlock" && *v != "direct") sec.Fail("method", "expected \"unlock\" or \"direct\"");
    p.unlock = (*v == "unlock");
  }
  sec.Int("id", p.id, 0, 0xFFFF);
  sec.Int("command_offset_a", p.commandOffsetA, 0, 0xFFFFFFF);
  sec.Int("command_offset_b", p.commandOffsetB, 0, 0xFFFFFFF);
  if (p.commandOffsetA >= p.size || p.commandOffsetB >= p.size) {
    sec.Fail("command_offset_a", "the command offsets must lie inside the part's size");
  }
  f.parallel = p;
}

void LoadPspFchCpu(ScenarioReader &r, SpiFlashSpec &f) {
  if (ScenarioSection sec = r.Section("psp")) {
    f.psp.smnValue = U32(sec, "smn_value", f.psp.smnValue);
    sec.Int("hold_polls", f.psp.holdPolls, 0, INT64_MAX);
  }
  if (ScenarioSection sec = r.Section("fch")) f.smiControl = U32(sec, "smi_control", f.smiControl);
  if (ScenarioSection sec = r.Section("cpu")) f.cpuSignature = U32(sec, "signature", f.cpuSignature);
}

std::vector<uint8_t> InfoBytes(ScenarioSection &sec, const std::string &key) {
  const auto text = sec.String(key);
  return std::vector<uint8_t>(text->begin(), text->end());
}

FlashCatalogueEntry LoadPart(ScenarioSection sec) {
  FlashCatalogueEntry e;
  if (!sec.Int("token", e.token, 1, 0xFFFFFFFF)) sec.Fail("token", "a catalogue entry needs its token number");
  if (e.token == kSelectedFlashPartToken) {
    sec.Fail("token", "0x20000001 is PcdSelectedFlashPartToken (flash_catalogue.selected_token)");
  }
  const bool generic = e.token == kGenericFlashPartToken;
  const auto type = static_cast<uint8_t>(sec.Int("interface_type", 0, 0xFF).value_or(3));
  const uint32_t id = U32(sec, "id", generic ? static_cast<uint32_t>(kGenericFlashPartToken) : 0);
  const uint32_t aux = U32(sec, "auxiliary", 0);
  const auto bs = static_cast<uint16_t>(sec.Int("block_size_256", 0, 0xFFFF).value_or(generic ? 0 : 0x10));
  const auto bc = static_cast<uint16_t>(sec.Int("block_count", 0, 0xFFFF).value_or(generic ? 0 : 0x1000));
  e.main = MainEntryBytes(type, id, aux, bs, bc);
  if (auto v = sec.Bytes("main_bytes")) e.main = *v;

  if (type < 3) {
    const uint64_t idAddress = U32(sec, "id_address", 0xFFF00000);
    e.interface = ParallelInterfaceBytes(idAddress, U32(sec, "command_address_a", 0xFFF05555),
                                         U32(sec, "command_address_b", 0xFFF02AAA));
  } else {
    SpiInterfaceFields f;
    if (auto v = sec.Bytes("commands")) {
      if (v->size() > 12) sec.Fail("commands", "at most 12 opcodes");
      f.commands = *v;
    }
    f.flagBits = static_cast<uint8_t>(sec.Int("flag_bits_2_0", 0, 7).value_or(0));
    f.pageWrite = sec.Bool("page_write").value_or(false);
    f.idLength = static_cast<uint8_t>(sec.Int("id_length", 0, 0xFF).value_or(3));
    f.flagBits9to7 = static_cast<uint8_t>(sec.Int("flag_bits_9_7", 0, 7).value_or(0));
    f.nvBlockProtect = sec.Bool("nv_block_protect").value_or(false);
    if (auto v = sec.Bytes("parameters")) {
      if (v->size() > 4) sec.Fail("parameters", "at most 4 bytes");
      f.parameters = *v;
    }
    f.blockSize = U32(sec, "block_size", generic ? 0 : 0x1000);
    f.auxiliary = U32(sec, "spi_auxiliary", 0);
    e.interface = SpiInterfaceBytes(f);
  }
  if (auto v = sec.Bytes("interface_bytes")) e.interface = *v;
  if (auto v = sec.Bool("has_interface"); v && !*v) e.interface.reset();
  if (sec.Has("info1")) e.info1 = InfoBytes(sec, "info1");
  if (sec.Has("info2")) e.info2 = InfoBytes(sec, "info2");
  return e;
}

void LoadCatalogue(ScenarioReader &r, SpiFlashSpec &f) {
  ScenarioSection sec = r.Section("flash_catalogue");
  const ScenarioTables parts = r.Sections("flash_part");
  if (!sec && parts.empty()) return;
  FlashCatalogueSpec c;
  bool generic = true;
  if (sec) {
    c.selectedToken = U32(sec, "selected_token", 0);
    generic = sec.Bool("generic").value_or(true);
  }
  bool haveGeneric = false;
  std::unordered_set<uint64_t> tokens;
  for (size_t i = 0; i < parts.size(); ++i) {
    FlashCatalogueEntry e = LoadPart(parts[i]);
    if (!tokens.insert(e.token).second) parts[i].Fail("token", "token number used twice");
    haveGeneric |= e.token == kGenericFlashPartToken;
    c.entries.push_back(std::move(e));
  }
  if (generic && !haveGeneric) c.entries.push_back(GenericCatalogueEntry());
  f.catalogue = std::move(c);
}

}  // namespace

void LoadSpiFlashSections(ScenarioReader &r, Scenario &s) {
  SpiFlashSpec &f = s.Part<SpiFlashSpec>();
  LoadSpiPart(r, s, f.spi);
  LoadParallelPart(r, f);
  LoadPspFchCpu(r, f);
  LoadCatalogue(r, f);
}

}  // namespace sim
