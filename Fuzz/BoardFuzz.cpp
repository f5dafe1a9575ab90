// A whole board: every section of the scenario format built from the fuzzer's bytes as
// scenario text, read by the loader and booted once. An input whose first byte is 'T'
// is scenario text itself after that byte (the seeds: Tools/make-board-seeds.sh turns
// each example into one), so the loader sees hostile text as well as hostile boards.
//
// What fails the input (docs/robustness.md, "A whole board"):
// - the loader refusing a text other than with a ScenarioError naming the key (or the
//   line of a syntax error);
// - the simulator crashing or hanging in its own code: a fault or watchdog stop whose
//   interrupted instruction is the simulator's, or the process dying (libFuzzer sees
//   that). A crash, hang or halt in driver code is the report's to show;
// - a report, JSON or text, that does not come out, or JSON that does not parse back;
// - on a board the builder made only of well-formed inputs, a misuse the driver is
//   charged with: a firmware or device check (not a peer's complaint, which may be about
//   the platform's own faults) that no by-design row allows. Platform notes are the
//   platform's doing and never count. A board with any hostile input (a broken map,
//   a tamper, raw bytes where a record goes, an event order no platform drives, ...)
//   may rightly make the driver refuse things and trip a judge;
// - on a sample of inputs (DXE_BOARD_DIFF_EVERY, default 16 in the replay builds and 0
//   under libFuzzer; 1 is every input), any difference between the host build's report
//   and the shipped image's, as Host/Report/Compare.h masks them. Not compared: boards
//   whose faults or tampers name a driver function (the image without its map has no
//   names to match) and boards with two bus windows over one address; a crash and a
//   host stray at the address where the image stopped are set aside as the same event.
//
// DXE_BOARD_WRITE_SCENARIO=FILE writes the scenario text of each input to FILE before
// it boots, to replay a finding with `dxe-sim run FILE`.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "FuzzHarness.h"
#include "Host/Memory/HostCode.h"
#include "Host/Report/Compare.h"
#include "Host/Report/Report.h"
#include "Host/Scenario/Scenario.h"

#ifndef DXE_SOURCE_DIR
#error "DXE_SOURCE_DIR names the tree, for the example files a board names"
#endif

namespace {

const std::string kSourceDir = DXE_SOURCE_DIR;
// Relative names in a text input resolve from Examples/, as the examples' own do.
const std::string kTextSource = kSourceDir + "/Examples/fuzz-board.toml";

std::string HexInt(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

std::string Quoted(const std::string &s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

class BoardBuilder {
 public:
  explicit BoardBuilder(fuzz::InputReader &in) : in_(in) {}

  std::string Build() {
    Line("name = \"fuzz-board\"");
    Driver();
    Firmware();
    Smm();
    BootScript();
    SmmCommunication();
    Cpu();
    Small();
    HeapHobs();
    Pci();
    Display();
    Flash();
    SpiFlash();
    Catalogue();
    Hobs();
    Variables();
    Pcds();
    Boot();
    Faults();
    Tampers();
    return text_;
  }

  // The first hostile choice, by key; empty when every input was well-formed.
  const std::string &hostile() const { return hostile_; }
  bool namesDriverCode() const { return namesDriverCode_; }

 private:
  uint8_t Pick(uint8_t n) { return static_cast<uint8_t>(in_.U8() % n); }
  bool Bool() { return (in_.U8() & 1) != 0; }
  // A section is there about a third of the time, so most boards stay near the built-in.
  bool Present() { return in_.U8() % 3 == 0; }
  void Line(const std::string &l) { text_ += l + "\n"; }
  void Key(const std::string &k, const std::string &v) { Line(k + " = " + v); }
  void KeyBool(const std::string &k) { Key(k, Bool() ? "true" : "false"); }
  void Hostile(const std::string &key) {
    if (hostile_.empty()) hostile_ = key;
  }
  std::string Bytes(size_t max) {
    const size_t n = in_.U8() % (max + 1);
    std::string s = "\"";
    for (size_t i = 0; i < n; ++i) {
      char two[4];
      std::snprintf(two, sizeof two, i == 0 ? "%02X" : " %02X", in_.U8());
      s += two;
    }
    return s + "\"";
  }
  std::string Printable(size_t max) {
    const size_t n = in_.U8() % (max + 1);
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(' ' + in_.U8() % 95);
    return Quoted(s);
  }
  std::string Guid() {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%04X%08X", in_.U32(), in_.U16(), in_.U16(), in_.U16(),
                  in_.U16(), in_.U32());
    return Quoted(buf);
  }
  template <size_t N>
  const char *OneOf(const char *const (&names)[N]) {
    return names[in_.U8() % N];
  }

  void Driver() {
    if (!Present()) return;
    Line("[driver]");
    KeyBool("display_policy_override");
    Key("image_type", Bool() ? "\"runtime\"" : "\"boot-service\"");
  }

  void Firmware() {
    Line("[firmware]");
    // A hang costs a watchdog period: a short one keeps hanging boards cheap.
    Key("watchdog_seconds", "5");
    if (!Present()) return;
    Key("variable_services", Bool() ? "\"not-available-yet\"" : "\"available\"");
    switch (Pick(4)) {
      case 0:
        Key("tpl", "8");
        break;
      case 1:
        Key("tpl", std::to_string(1 + Pick(31)));
        Hostile("firmware.tpl");
        break;
      default:
        break;
    }
    if (Bool()) Key("poll_budget", std::to_string(20000 + in_.U16() * 4));
  }

  void Smm() {
    if (!Present()) return;
    Line("[smm]");
    // Running in SMM needs the SMM base protocol.
    const uint8_t shape = Pick(3);
    Key("base_protocol", shape == 0 ? "false" : "true");
    Key("in_smm", shape == 2 ? "true" : "false");
    inSmm_ = shape == 2;
    static const char *const kWhen[] = {"\"present\"", "\"late\"", "\"absent\""};
    Key("variable_protocol", OneOf(kWhen));
    KeyBool("smram_hob");
    const uint8_t ranges = Pick(3);
    for (uint8_t i = 0; i < ranges; ++i) {
      Line("[[smm.smram]]");
      Key("base", HexInt(0x7F000000ULL - 0x1000000ULL * i));
      Key("size", HexInt(0x1000ULL * (1 + in_.U8() % 0x800)));
    }
  }

  void BootScript() {
    if (!Present()) return;
    Line("[boot_script]");
    // A record an earlier module made needs the PCDs it is published in.
    const bool pcds = Pick(4) != 0;
    Key("pcds", pcds ? "true" : "false");
    const bool earlier = pcds && Bool();
    Key("state", earlier ? "\"earlier-module\"" : "\"none\"");
    static const char *const kSmmState[] = {"\"none\"", "\"earlier-module\"", "\"earlier-module-filled\""};
    Key("smm_state", pcds ? OneOf(kSmmState) : "\"none\"");
    KeyBool("dxe_ready_to_lock_installed");
    if (Pick(4) == 0) {
      Key("table", Bytes(48));
      Hostile("boot_script.table");
      if (Bool()) Key("table_length", std::to_string(in_.U16()));
      if (Bool()) Key("table_pages", std::to_string(1 + in_.U8()));
    }
    if (earlier && Pick(3) == 0) {
      Hostile("boot_script.record");
      Line("[boot_script.record]");
      Key("table_base", Bool() ? "\"smram\"" : HexInt(in_.U32()));
      Key("table_length", std::to_string(in_.U32()));
      Key("table_pages", std::to_string(in_.U16()));
      Key("locked", std::to_string(in_.U8() % 2));
      Key("runtime_phase", std::to_string(in_.U8() % 2));
    }
  }

  void SmmCommunication() {
    if (!Present()) return;
    Line("[smm_communication]");
    KeyBool("protocol");
    KeyBool("region_table");
    if (Pick(4) == 0) {
      Key("descriptor_size", std::to_string(in_.U16() % 4097));
      Hostile("smm_communication.descriptor_size");
    }
    Key("lock_box_service", Bool() ? "\"accept-all\"" : "\"strict\"");
    const uint8_t regions = Pick(4);
    for (uint8_t i = 0; i < regions; ++i) {
      Line("[[smm_communication.region]]");
      const uint8_t type = in_.U8();
      // The memory types of the UEFI memory map; anything above is no type.
      Key("type", std::to_string(type % 4 == 0 ? 7 : type % 20));
      if (type % 20 > 14 && type % 4 != 0) Hostile("smm_communication.region.type");
      const uint8_t pages = in_.U8() % 5;
      Key("pages", std::to_string(pages));
      if (pages == 0) Hostile("smm_communication.region.pages");
      if (Pick(6) == 0) {
        Key("smram", "true");
        Hostile("smm_communication.region.smram");
      }
    }
  }

  void Cpu() {
    if (!Present()) return;
    Line("[cpu]");
    Key("halt", Bool() ? "\"continue\"" : "\"stop\"");
    Key("pstate", std::to_string(Pick(8)));
    static const char *const kHz[] = {"3600000000", "1000000000", "100000000", "4900000000"};
    Key("tsc_hz", OneOf(kHz));
    if (const uint8_t n = Pick(9); n != 0 && Bool()) {
      std::string list = "[";
      for (uint8_t i = 0; i < n; ++i) {
        list += (i ? ", " : "") + std::string("{fid = ") + HexInt(in_.U8()) + ", did = " + HexInt(in_.U8() % 64) + "}";
      }
      Key("pstates", list + "]");
    }
    switch (Pick(4)) {
      case 0:
        Key("signature", "0x00A50F00");
        break;
      case 1:
        Key("signature", HexInt(in_.U32()));
        Hostile("cpu.signature");
        break;
      default:
        break;
    }
  }

  // The sections of a few flags each.
  void Small() {
    if (Present()) {
      Line("[tsc]");
      const uint32_t hz = in_.U32();
      Key("table", std::to_string(hz));
      if (hz == 0) Hostile("tsc.table");
    }
    if (Present()) {
      Line("[debug]");
      KeyBool("print_protocol");
    }
    if (Present()) {
      Line("[address_registration]");
      static const char *const kWhen[] = {"\"present\"", "\"late\"", "\"absent\""};
      Key("protocol", OneOf(kWhen));
    }
    if (Present()) {
      Line("[lists]");
      KeyBool("heap_list_present");
      KeyBool("shared_list_present");
    }
    if (Present()) {
      Line("[hii]");
      KeyBool("database");
      KeyBool("string");
    }
    if (Present()) {
      Line("[bds]");
      KeyBool("shared_state_installed");
      static const char *const kWhen[] = {"\"present\"", "\"late\"", "\"absent\""};
      Key("awaited_protocol", OneOf(kWhen));
    }
    if (Present()) {
      Line("[psp]");
      switch (Pick(4)) {
        case 0:
          Key("smn_value", "0");
          break;
        case 1:
          Key("smn_value", HexInt(in_.U32()));
          Hostile("psp.smn_value");
          break;
        default:
          break;
      }
      Key("hold_polls", std::to_string(Pick(20)));
    }
    if (Present() && Bool()) {
      Line("[fch]");
      Key("smi_control", HexInt(in_.U32()));
      Hostile("fch.smi_control");
    }
    if (Present() && Bool()) {
      parallelFlash_ = true;
      Line("[parallel_flash]");
      Key("method", Bool() ? "\"direct\"" : "\"unlock\"");
      Key("id", HexInt(in_.U16()));
    }
  }

  void HeapHobs() {
    const uint8_t n = Present() ? Pick(4) : 0;
    for (uint8_t i = 0; i < n; ++i) {
      Line("[[heap_hob]]");
      const uint8_t shape = in_.U8();
      if (shape & 1) {
        Key("signature", Quoted(std::string(1, static_cast<char>('A' + in_.U8() % 26)) + "EAP"));
        Hostile("heap_hob.signature");
      }
      Key("tag", std::to_string(in_.U16()));
      Key("memory_kind", (shape & 2) ? "8" : "4");
      if (shape & 4) {
        Key("import_flag", std::to_string(in_.U8()));
        Hostile("heap_hob.import_flag");
      }
      Key("payload", Bytes(40));
      if (shape & 8) {
        Key("payload_size", std::to_string(in_.U32() % 0x100));
        Hostile("heap_hob.payload_size");
      }
    }
  }

  void Pci() {
    if (!Present()) return;
    const uint8_t n = Pick(4);
    for (uint8_t i = 0; i < n; ++i) {
      Line("[[pci]]");
      Key("name", Quoted("pci" + std::to_string(i)));
      static const char *const kVendor[] = {"0x1002", "0x1002", "0x8086", "0x10DE"};
      Key("vendor", Bool() ? OneOf(kVendor) : HexInt(in_.U16()));
      static const char *const kDevice[] = {"0x1636", "0x1638", "0x15BF", "0x164E"};
      Key("device", Bool() ? OneOf(kDevice) : HexInt(in_.U16()));
      static const char *const kClass[] = {"0x030000", "0x030000", "0x038000", "0x020000"};
      Key("class", Bool() ? OneOf(kClass) : HexInt(in_.U32() & 0xFFFFFF));
      if (Pick(4) == 0) Key("config_read_fails", "true");
      if (Pick(4) == 0) Key("pci_io", "false");
    }
  }

  std::string DisplayId() {
    static const char *const kIds[] = {"0x80010100", "0x80010300", "0x80010301", "0x80010400", "0x80010302"};
    return Bool() ? OneOf(kIds) : HexInt(in_.U32());
  }

  void Display() {
    if (Present()) {
      Line("[display]");
      if (Bool()) Key("status_byte", HexInt(in_.U8()));
      if (Bool()) {
        std::string list = "[";
        const uint8_t n = Pick(5);
        for (uint8_t i = 0; i < n; ++i) list += (i ? ", " : "") + DisplayId();
        Key("user_choice", list + "]");
      }
    }
    if (Present()) {
      Line("[platform_info]");
      const bool block = Pick(4) != 0;
      Key("info_block", block ? "true" : "false");
      if (block) {
        std::string list = "[";
        const uint8_t n = 1 + Pick(9);
        for (uint8_t i = 0; i < n; ++i) {
          list += i ? ", " : "";
          const uint8_t type = in_.U8();
          if (Pick(8) == 0) {
            list += "{type = " + std::to_string(type % 16) + ", flags = " + HexInt(in_.U32()) + "}";
            Hostile("platform_info.connectors.flags");
          } else {
            list += std::to_string(type % 16);
          }
        }
        Key("connectors", list + "]");
      }
    }
  }

  void Flash() {
    if (!Present()) return;
    Line("[flash]");
    if (Pick(4) == 0) {
      Key("present", "false");
      flashAbsent_ = true;
      return;
    }
    // The FCH decodes 16 MiB below 4 GiB: a bigger image would lie over the device windows.
    static const char *const kSize[] = {"0x1000000", "0x1000000", "0x800000", "0x400000"};
    const std::string size = OneOf(kSize);
    const uint64_t bytes = std::stoull(size, nullptr, 16);
    Key("size", size);
    if (Pick(8) == 0) {
      Key("build_map", "false");
      return;
    }
    if (Pick(8) == 0) {
      Key("pcd", HexInt(in_.U32()));
      Hostile("flash.pcd");
    }
    Line("[flash.map]");
    Key("offset", "0x1000");
    if (Pick(4) == 0) {
      switch (Pick(6)) {
        case 0:
          Key("signature", Quoted(std::string(1, static_cast<char>('A' + in_.U8() % 26)) + "VMP"));
          break;
        case 1:
          Key("map_size", std::to_string(in_.U32()));
          break;
        case 2:
          Key("entries_offset", std::to_string(in_.U16() % 0x200));
          break;
        case 3:
          Key("entry_size", std::to_string(in_.U8()));
          break;
        case 4:
          Key("flash_base", HexInt(in_.U32()));
          break;
        default:
          Key("checksum", "\"bad\"");
          break;
      }
      Hostile("flash.map");
    }
    // The board's regions, each in its place or moved by the input.
    const uint8_t regions = in_.U8();
    if (regions & 1) {
      Line("[[flash.region]]");
      Key("type", "\"flash-map-id\"");
      Key("offset", "0x0");
      Key("size", "0x20000");
    }
    if (regions & 2) {
      Line("[[flash.region]]");
      Key("type", "\"volume\"");
      if (bytes >= 0x1000000 && (regions & 8) == 0) {
        Key("offset", "0x100000");
        Key("size", "0xE00000");
        Key("volume_file", Quoted(kSourceDir + "/build/efi/DisplayConfig.fv"));
      } else {
        Key("offset", HexInt(0x40000));
        Key("size", HexInt(0x1000ULL * (in_.U8() % 0x40)));
        Key("volume_header_length", HexInt(0x48 + 2 * (in_.U8() % 0x40)));
        Hostile("flash.region.volume_header_length");
      }
    }
    if (regions & 4) {
      Line("[[flash.region]]");
      Key("type", "\"version\"");
      Key("offset", HexInt(bytes - 0x100000));
      Key("size", "0x1000");
      Key("bytes", "\"24 42 56 44 54 24\"");
      Key("versions", "[" + Printable(24) + ", " + Printable(25) + ", " + Printable(40) + "]");
    }
    if (regions & 16) {
      Line("[[flash.region]]");
      static const char *const kType[] = {"\"volume\"", "\"version\"", "\"flash-map-id\"",
                                          "\"3FA9E1D5-0E39-4C2A-9E3B-8B5D1A2C6E7F\""};
      Key("type", OneOf(kType));
      const int64_t offset = static_cast<int64_t>(in_.U64());
      Key("offset", std::to_string(offset));
      Key("size", std::to_string(static_cast<int64_t>(in_.U64())));
      if (Bool()) Key("ignore", "true");
      Key("attributes", std::to_string(in_.U8()));
      Hostile("flash.region");
    }
  }

  void SpiFlash() {
    if (Present()) {
      Line("[spi_flash]");
      if (Pick(6) == 0) {
        Key("present", "false");
      } else {
        static const char *const kId[] = {"\"EF 40 18\"", "\"C2 20 18\"", "\"EF 40 19\"", "\"20 BA 18\""};
        Key("jedec_id", Bool() ? OneOf(kId) : Bytes(3));
        if (Pick(8) == 0) {
          Key("read_id_opcode", HexInt(in_.U8()));
          Hostile("spi_flash.read_id_opcode");
        }
        switch (Pick(4)) {
          case 0:
            Key("sfdp", "\"none\"");
            break;
          case 1:
            Key("sfdp", Quoted(kSourceDir + (Bool() ? "/Examples/sfdp-16mib.bin" : "/Examples/spi-sfdp-several-headers.bin")));
            break;
          default:
            break;
        }
        Key("busy_polls", std::to_string(Pick(6)));
        if (Pick(8) == 0) {
          Key("control_settings", HexInt(in_.U32()));
          Hostile("spi_flash.control_settings");
        }
      }
    }
  }

  void Catalogue() {
    if (!Present()) return;
    Line("[flash_catalogue]");
    Key("selected_token", std::to_string(Pick(5)));
    KeyBool("generic");
    const uint8_t parts = Pick(4);
    for (uint8_t i = 0; i < parts; ++i) {
      Line("[[flash_part]]");
      Key("token", std::to_string(1 + i));
      const uint8_t type = in_.U8() % 5;
      Key("interface_type", std::to_string(type == 4 ? 3 : type));
      // A parallel part the catalogue names where nothing decodes: the board's own
      // catalogue disagrees with the board (the flash window holds its addresses).
      if (type <= 1 && flashAbsent_ && !parallelFlash_) Hostile("flash_part.interface_type");
      static const char *const kId[] = {"0x001840EF", "0x001820C2", "0x001940EF", "0xB5BF"};
      Key("id", Bool() ? OneOf(kId) : HexInt(in_.U32()));
      Key("block_size_256", HexInt(in_.U8()));
      Key("block_count", HexInt(in_.U16()));
      if (Bool()) Key("info1", Printable(34));
      if (Bool()) Key("info2", Printable(34));
      if (type == 4 || type == 3) {
        if (Bool()) Key("commands", "\"9F 20 02 03 05 06 04 01 0B D8 C7 B9\"");
      } else if (Pick(4) == 0) {
        Key("id_address", HexInt(in_.U32()));
        Key("command_address_a", HexInt(in_.U32()));
        Key("command_address_b", HexInt(in_.U32()));
        Hostile("flash_part.id_address");
      }
      if (Pick(8) == 0) Key("has_interface", "false");
      if (Pick(8) == 0) {
        Key(Bool() ? "main_bytes" : "interface_bytes", Bytes(90));
        Hostile("flash_part.main_bytes");
      }
    }
  }

  void Hobs() {
    const uint8_t n = Present() ? Pick(3) : 0;
    for (uint8_t i = 0; i < n; ++i) {
      Line("[[hob]]");
      if (Bool()) {
        // The EFIDebug fallback: its 8-byte mask, or a length it refuses.
        Key("guid", "\"59D1C24F-50F1-401A-B101-F33E0DAED443\"");
        if (Bool()) {
          Key("data", Bytes(16));
          Key("pad", Bool() ? "false" : "true");
          Hostile("hob.data");
        } else {
          char mask[40];
          std::snprintf(mask, sizeof mask, "\"%02X %02X %02X %02X 00 00 00 00\"", in_.U8(), in_.U8(), in_.U8(), in_.U8());
          Key("data", mask);
        }
      } else {
        Key("guid", Guid());
        Key("data", Bytes(32));
      }
    }
  }

  void Variables() {
    const uint8_t n = Present() ? Pick(3) : 0;
    for (uint8_t i = 0; i < n; ++i) {
      Line("[[variable]]");
      switch (Pick(4)) {
        case 0: {
          Key("name", "\"EFIDebug\"");
          char mask[40];
          std::snprintf(mask, sizeof mask, "\"%02X %02X %02X %02X\"", in_.U8(), in_.U8(), in_.U8(), in_.U8());
          Key("data", mask);
          break;
        }
        case 1:
          Key("name", Bool() ? "\"EFIDebug\"" : "\"UserVgaSelection\"");
          Key("data", Bytes(40));
          Hostile("variable.data");
          break;
        case 2:
          Key("name", Quoted("Var" + std::to_string(in_.U8())));
          Key("guid", Guid());
          Key("data", Bytes(8));
          break;
        default:
          Key("name", "\"Other\"");
          Key("attributes", std::to_string(in_.U8() % 8));
          break;
      }
    }
  }

  void Pcds() {
    const uint8_t n = Present() && Bool() ? 1 + Pick(2) : 0;
    for (uint8_t i = 0; i < n; ++i) {
      Hostile("pcd");
      Line("[[pcd]]");
      static const char *const kSpace[] = {"\"A1AFF049-FDEB-442A-B320-13AB4CB72BBC\"",
                                           "\"C51F1883-DF00-4F6A-08A0-369F6098FDAF\""};
      Key("space", Bool() ? OneOf(kSpace) : Guid());
      Key("token", HexInt(Bool() ? 0x30000 + Pick(2) : in_.U32()));
      static const char *const kType[] = {"\"u8\"", "\"u16\"", "\"u32\"", "\"u64\"", "\"bool\"", "\"ptr\""};
      const char *type = OneOf(kType);
      Key("type", type);
      if (std::string(type) == "\"ptr\"") {
        Key("bytes", Bytes(16));
      } else {
        Key("value", std::to_string(in_.U8() % 2));
      }
      if (Pick(4) == 0) Key("status", "\"EFI_DEVICE_ERROR\"");
    }
  }

  void Boot() {
    if (!Present()) {
      events_ = {"AppendBootScript", "DxeSmmReadyToLock"};
      return;
    }
    Line("[boot]");
    if (Bool()) {
      std::string list = "[";
      const uint8_t n = Pick(5);
      for (uint8_t i = 0; i < n; ++i) list += (i ? ", " : "") + std::to_string(Pick(8));
      Key("query_instances", list + "]");
    }
    static const char *const kEvents[] = {
        "AddressRegistrationInstalled", "SmmVariableInstalled", "BdsAwaitedProtocolInstalled", "AppendBootScript",
        "DxeSmmReadyToLock", "SmmReadyToLock", "ReadyToBoot", "ExitBootServices", "SmmExitBootServices",
        "SmmLegacyBoot"};
    constexpr size_t kCount = sizeof kEvents / sizeof kEvents[0];
    if (Pick(4) == 0) {
      // Any names in any order, repeats too: no platform drives these.
      const uint8_t n = Pick(8);
      for (uint8_t i = 0; i < n; ++i) events_.push_back(kEvents[in_.U8() % kCount]);
      Hostile("boot.events");
    } else {
      // A platform's order: each event once, in the order of the list above, SMM
      // ready-to-lock only after DXE's, the legacy boot in place of the exit or after it.
      const uint16_t chosen = in_.U16();
      for (size_t i = 0; i < kCount; ++i) {
        if ((chosen >> i & 1) == 0) continue;
        if (std::string(kEvents[i]) == "SmmReadyToLock" &&
            std::find(events_.begin(), events_.end(), "DxeSmmReadyToLock") == events_.end()) {
          continue;
        }
        events_.push_back(kEvents[i]);
      }
    }
    std::string list = "[";
    for (size_t i = 0; i < events_.size(); ++i) list += (i ? ", " : "") + Quoted(events_[i]);
    Key("events", list + "]");
  }

  void Faults() {
    static const char *const kServices[] = {
        "AllocatePool", "AllocatePages", "LocateProtocol", "GetVariable", "SetVariable", "CreateEventEx",
        "CreateEvent", "InstallProtocolInterface", "InstallMultipleProtocolInterfaces", "InstallConfigurationTable",
        "RegisterProtocolNotify", "LocateHandleBuffer", "HandleProtocol", "GetMemoryMap", "Pcd.Set64",
        "Pcd.GetNextToken", "PciIo.Pci.Read", "SmmAllocatePool", "SmmLocateProtocol",
        "SmmCommunication.Communicate", "HiiDatabase.NewPackageList", "HiiString.SetString",
        "AddressRegistration.RegisterAddress", "PlatformInfo.GetInfoBlock"};
    static const char *const kStatus[] = {"\"EFI_DEVICE_ERROR\"", "\"EFI_OUT_OF_RESOURCES\"", "\"EFI_NOT_FOUND\"",
                                          "\"EFI_UNSUPPORTED\""};
    const uint8_t n = Present() ? Pick(3) : 0;
    for (uint8_t i = 0; i < n; ++i) {
      Line("[[fault]]");
      Key("service", Quoted(OneOf(kServices)));
      Key("call", std::to_string(1 + Pick(6)));
      Key("status", OneOf(kStatus));
      if (Pick(6) == 0) {
        Key("caller", "\"DisplayConfigEntryPoint\"");
        namesDriverCode_ = true;
      }
    }
  }

  // The boot script record and table are the platform's own, and trusted, outside SMM
  // and before SMM ready-to-lock (docs/robustness.md, Trust boundaries): a rewrite there
  // is the platform breaking itself, and the driver's fault on it under a sanitizer
  // would end the process. So they are rewritten only once SMM is locked.
  void Tampers() {
    if (!Present() || Pick(3) != 0) return;
    Hostile("tamper");
    const auto locked = std::find(events_.begin(), events_.end(), "SmmReadyToLock");
    const bool boot = inSmm_ && locked != events_.end() && Bool();
    Line("[[tamper]]");
    static const char *const kBootScript[] = {"\"boot_script.record\"", "\"boot_script.table\""};
    static const char *const kComm[] = {"\"smm_communication.buffer\"", "\"smm_communication.region_table\""};
    Key("target", boot ? OneOf(kBootScript) : OneOf(kComm));
    Key("offset", std::to_string(Pick(16)));
    std::string bytes = Bytes(8);
    Key("bytes", bytes == "\"\"" ? "\"5A\"" : bytes);
    if (boot) {
      Key("after", Quoted(*(locked + in_.U8() % (events_.end() - locked))));
    } else if (!events_.empty() && Bool()) {
      Key("after", Quoted(events_[in_.U8() % events_.size()]));
    } else {
      Key("service", "\"LocateProtocol\"");
      Key("call", std::to_string(1 + Pick(24)));
    }
  }

  fuzz::InputReader &in_;
  std::string text_;
  std::string hostile_;
  bool namesDriverCode_ = false;
  bool parallelFlash_ = false;
  bool inSmm_ = false;
  bool flashAbsent_ = false;
  std::vector<std::string> events_;
};

// The loader refuses with an error that names the key: the reader's ``key `x`: ...``,
// the platform builder's `x.y[0].z: ...`, or the line of a syntax error.
bool NamesKey(const std::string &what) {
  if (what.find("key `") != std::string::npos) return true;
  const size_t colon = what.find(": ");
  if (colon == 0 || colon == std::string::npos) return false;
  return what.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789.[]") >= colon;
}

void RequireClearRefusal(const std::string &what) {
  if (!NamesKey(what) && what.find("TOML syntax error at line") == std::string::npos &&
      what.find("out of memory") == std::string::npos) {
    fuzz::Fail("refused without naming the key: " + what);
  }
}

// A fault or watchdog stop whose interrupted instruction is the simulator's own.
bool StoppedInSimulatorCode(const sim::RunResult &r) {
  const bool bySignal = r.outcome == sim::Outcome::Crashed ||
                        (r.outcome == sim::Outcome::Hung && r.detail.rfind("watchdog", 0) == 0);
  return bySignal && r.interruptedAt != 0 && sim::InSimulatorCode(r.interruptedAt);
}

void RequireReports(sim::BootRun &run) {
  std::string dumped;
  try {
    dumped = sim::ReportJson(run, false).dump();
  } catch (const std::exception &e) {
    fuzz::Fail(std::string("the JSON report does not come out: ") + e.what());
  }
  if (!nlohmann::json::accept(dumped)) fuzz::Fail("the JSON report does not parse back");
  std::ostringstream text;
  sim::ReportText(run, false, text);
  if (text.str().empty()) fuzz::Fail("the text report is empty");
}

// A firmware or device check no by-design row allows.
void RequireNoMisuse(const sim::Simulation &sim) {
  for (const sim::Misuse &m : sim.platform().misuse) {
    if (m.kind != sim::MisuseKind::Peer && m.allowedBecause == nullptr) {
      fuzz::Fail(std::string("misuse on a well-formed board (") + sim::MisuseKindName(m.kind) + "): " + m.text);
    }
  }
}

// Under libFuzzer (clang) the host's unwinder does not reach the driver's frames in
// every SMM callback, so that host build misses the SMM call-outs the image shows: the
// g++ replay build is the oracle there (Tools/run-board-diff.sh, make fuzz's last pass).
unsigned DiffEvery() {
  const char *v = std::getenv("DXE_BOARD_DIFF_EVERY");
#ifdef DXE_LIBFUZZER_BUILD
  constexpr unsigned kDefault = 0;
#else
  constexpr unsigned kDefault = 16;
#endif
  return v == nullptr ? kDefault : static_cast<unsigned>(std::strtoul(v, nullptr, 10));
}

uint64_t InputHash(const uint8_t *data, size_t size) {
  uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ULL;
  return h;
}

// The shipped image matching the board, alone in a directory as the package has it.
std::string ShippedImage(const sim::Scenario &s) {
  const std::string file = s.displayPolicyOverride ? "DisplayConfigDxe.efi" : "DisplayConfigDxe-PolicyOverrideOff.efi";
  const std::filesystem::path built = kSourceDir + "/build/efi/" + file;
  // The process's own directory, gone when it ends (a finding's abort leaves it).
  static const struct ImageDir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("dxe-board-fuzz-" + std::to_string(getpid()));
    ~ImageDir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } kDir;
  const std::filesystem::path &dir = kDir.path;
  if (!std::filesystem::exists(built)) fuzz::Fail(built.string() + " is missing: build the images first (make efi)");
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(built, dir / file, std::filesystem::copy_options::skip_existing);
  return (dir / file).string();
}

// A crash is worded by each build's fault path: the host's signal gives the address, the
// emulator says what was read there and by which instruction. The same phase and
// address is the same crash.
void SetAsideCrashWording(nlohmann::json &host, nlohmann::json &image) {
  if (!host.contains("abort") || !image.contains("abort")) return;
  nlohmann::json &h = host["abort"];
  nlohmann::json &i = image["abort"];
  if (!h.contains("fault_address") || !h["detail"].is_string() || !i["detail"].is_string()) return;
  const std::string address = h["fault_address"].get<std::string>();
  if (h["detail"].get<std::string>().rfind("segmentation fault at address " + address, 0) != 0) return;
  if (i["detail"].get<std::string>().find(" at address " + address + ",") == std::string::npos) return;
  for (nlohmann::json *j : {&h, &i}) {
    j->erase("detail");
    j->erase("fault_address");
  }
}

// Two windows over one address: the host build's pointer reads reach the memory and
// its accessor reads the device, while every access of the image is of one kind. No
// board decodes an address twice; the builds cannot agree there.
bool WindowsOverlap(const sim::Simulation &sim) {
  const auto &ranges = sim.platform().bus.MmioRanges();
  for (size_t i = 0; i < ranges.size(); ++i) {
    for (size_t j = i + 1; j < ranges.size(); ++j) {
      if (ranges[i].base < ranges[j].base + ranges[j].size && ranges[j].base < ranges[i].base + ranges[i].size) return true;
    }
  }
  return false;
}

// An access the host build's accessor sent to an address nothing decodes is a stray
// there, where the image's plain access to it stops the run (docs/robustness.md).
bool ImageStoppedAtHostStray(const nlohmann::json &host, const nlohmann::json &image) {
  if (!host.contains("stray_accesses") || host["stray_accesses"].empty() || !image.contains("abort")) return false;
  const std::string stray = host["stray_accesses"][0].get<std::string>();
  const std::string detail = image["abort"].value("detail", "");
  const size_t at = stray.find(" at 0x");
  if (at == std::string::npos) return false;
  const std::string address = stray.substr(at + 4, stray.find(' ', at + 4) - (at + 4));
  return detail.find("at address " + address + ",") != std::string::npos;
}

void CompareBuilds(sim::BootRun &hostRun, sim::Scenario scenario) {
  if (WindowsOverlap(*hostRun.sim)) return;
  hostRun.fullBytes = true;
  nlohmann::json host = sim::MaskedReport(hostRun);
  hostRun.sim.reset();  // the flash window's fixed address is one boot's at a time
  scenario.image = ShippedImage(scenario);
  nlohmann::json image = sim::MaskedReport(scenario);
  for (auto *j : {&host, &image}) {
    for (const char *key : {"file_file", "file_build", "file_size", "file_sha256"}) j->erase(key);
  }
  if (ImageStoppedAtHostStray(host, image)) return;
  SetAsideCrashWording(host, image);
  std::vector<std::string> diffs;
  sim::Differences(host, image, "", diffs);
  if (!diffs.empty()) fuzz::Fail("the host build and the shipped image report differently:\n" + sim::JoinedDifferences(diffs));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text;
  bool wellFormed = false;
  bool namesDriverCode = false;
  if (size != 0 && data[0] == 'T') {
    text.assign(reinterpret_cast<const char *>(data) + 1, size - 1);
    namesDriverCode = text.find("caller") != std::string::npos;
  } else {
    fuzz::InputReader in(data, size);
    BoardBuilder builder(in);
    text = builder.Build();
    wellFormed = builder.hostile().empty();
    namesDriverCode = builder.namesDriverCode();
  }
  if (const char *path = std::getenv("DXE_BOARD_WRITE_SCENARIO")) {
    std::ofstream(path, std::ios::binary) << text;
  }

  sim::Scenario scenario;
  try {
    scenario = sim::LoadScenarioText(text, kTextSource);
  } catch (const sim::ScenarioError &e) {
    RequireClearRefusal(e.what());
    return 0;
  }
  scenario.keepTrace = false;
  // Ends a text input's long watchdog: a hang costs at most this.
  scenario.watchdogSeconds = std::min(scenario.watchdogSeconds == 0 ? 5u : scenario.watchdogSeconds, 5u);

  sim::BootRun run;
  try {
    run = sim::RunBoot(scenario);
  } catch (const sim::ScenarioError &e) {
    RequireClearRefusal(e.what());
    return 0;
  }
  const sim::Simulation &sim = *run.sim;
  if (sim.abort && StoppedInSimulatorCode(*sim.abort)) {
    fuzz::Fail(std::string("the simulator ") + sim::OutcomeName(sim.abort->outcome) + " in its own code during " +
               sim.abortPhase + ": " + sim.abort->detail);
  }
  RequireReports(run);
  if (wellFormed) RequireNoMisuse(sim);

  const unsigned every = DiffEvery();
  if (every != 0 && !namesDriverCode && InputHash(data, size) % every == 0) CompareBuilds(run, scenario);
  return 0;
}
