// The processor's timing state (P-state MSRs, the virtual TSC's rate), a TSC frequency
// table an earlier driver may have published, and the debug print protocol of the
// platform's debug output component, which formats each message and records it.
#include <string>

#include "Guid/TscFrequency.h"
#include "Host/Diagnostics/State.h"
#include "Host/Platform/Areas.h"
#include "Host/Scenario/Scenario.h"
#include "Host/Report/Status.h"
#include "Host/Firmware/Service.h"
#include "Host/Diagnostics/Scenario.h"
#include "Protocol/DebugPrint.h"

namespace sim {
namespace {

constexpr uint32_t kPstateStatusMsr = 0xC0010063;
constexpr uint32_t kPstateDefinitionMsr0 = 0xC0010064;
constexpr unsigned kPstateDefinitions = 8;
constexpr uint64_t kPstateEnabled = 1ULL << 63;

// The formatting conventions of the firmware's debug output: %d %i %u %x %X %p %c,
// %a and %s for ASCII strings, %S for UCS-2, %r for a status, %g for a GUID; flags
// '-', '0', '+', ' ', a width or '*', a precision; 'l' or 'L' for 64-bit integers.
// Every argument occupies one 8-byte slot of the list.
class Formatter {
 public:
  Formatter(Platform &p, VA_LIST marker) : p_(p), marker_(marker) {}

  std::string Format(const char *format) {
    std::string out;
    for (const char *f = format; *f != '\0'; ++f) {
      if (*f != '%') {
        out += *f;
        continue;
      }
      const char *start = f++;
      const Conversion c = ReadConversion(f);
      const std::optional<Field> field = Convert(*f, c);
      if (!field) {
        p_.Flag(MisuseId::DebugPrintUnknownConversion, {.service = "DebugPrint.Print", .object = format},
                std::string("debug print format \"") + format + "\" has the unknown conversion \"" +
                    std::string(start, f + (*f != '\0' ? 1 : 0)) + "\"");
        out.append(start, f + (*f != '\0' ? 1 : 0));
        if (*f == '\0') return out;
        continue;
      }
      out += Padded(*field, c);
    }
    return out;
  }

 private:
  // What stands between '%' and the conversion letter.
  struct Conversion {
    bool left = false, zero = false, plus = false, space = false, wide = false;
    size_t width = 0;
    std::optional<size_t> precision;
  };
  struct Field {
    std::string text;
    bool numeric;  // zero padding applies
  };

  // Leaves f at the conversion letter; a '*' width or precision takes its argument.
  Conversion ReadConversion(const char *&f) {
    Conversion c;
    for (;; ++f) {
      if (*f == '-') c.left = true;
      else if (*f == '0') c.zero = true;
      else if (*f == '+') c.plus = true;
      else if (*f == ' ') c.space = true;
      else break;
    }
    if (*f == '*') {
      c.width = static_cast<size_t>(Next());
      ++f;
    } else {
      while (*f >= '0' && *f <= '9') c.width = c.width * 10 + static_cast<size_t>(*f++ - '0');
    }
    if (*f == '.') {
      ++f;
      c.precision = 0;
      if (*f == '*') {
        c.precision = static_cast<size_t>(Next());
        ++f;
      } else {
        while (*f >= '0' && *f <= '9') *c.precision = *c.precision * 10 + static_cast<size_t>(*f++ - '0');
      }
    }
    while (*f == 'l' || *f == 'L') {
      c.wide = true;
      ++f;
    }
    return c;
  }

  // Nothing for a letter the firmware does not know; its argument stays unread.
  std::optional<Field> Convert(char letter, const Conversion &c) {
    switch (letter) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'p':
        return Field{Integer(letter, c), true};
      case 'c':
      case 'a':
      case 's':
      case 'S':
      case 'r':
      case 'g':
      case '%':
        return Field{Text(letter, c), false};
      default:
        return std::nullopt;
    }
  }

  std::string Integer(char letter, const Conversion &c) {
    std::string field;
    if (letter == 'p') {
      field = "0x" + HexDigits(Next(), true);
      field.insert(2, field.size() < 18 ? 18 - field.size() : 0, '0');
      return field;
    }
    const uint64_t raw = Next();
    if (letter == 'd' || letter == 'i') {
      const int64_t v = c.wide ? static_cast<int64_t>(raw) : static_cast<int32_t>(raw);
      field = std::to_string(v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
      if (c.precision) field.insert(0, field.size() < *c.precision ? *c.precision - field.size() : 0, '0');
      if (v < 0) field.insert(0, 1, '-');
      else if (c.plus) field.insert(0, 1, '+');
      else if (c.space) field.insert(0, 1, ' ');
      return field;
    }
    const uint64_t v = c.wide ? raw : static_cast<uint32_t>(raw);
    field = letter == 'u' ? std::to_string(v) : HexDigits(v, letter == 'X');
    if (c.precision) field.insert(0, field.size() < *c.precision ? *c.precision - field.size() : 0, '0');
    return field;
  }

  std::string Text(char letter, const Conversion &c) {
    switch (letter) {
      case 'c':
        return std::string(1, static_cast<char>(Next()));
      case 'a':
      case 's': {
        const auto *text = reinterpret_cast<const char *>(Next());
        std::string field = text == nullptr ? "<null string>" : std::string(text);
        if (c.precision && field.size() > *c.precision) field.resize(*c.precision);
        return field;
      }
      case 'S': {
        const auto *text = reinterpret_cast<const char16_t *>(Next());
        std::string field;
        if (text == nullptr) field = "<null string>";
        for (; text != nullptr && *text != 0; ++text) field += *text < 0x80 ? static_cast<char>(*text) : '?';
        return field;
      }
      case 'r':
        return StatusName(Next());
      case 'g': {
        const auto *guid = reinterpret_cast<const EFI_GUID *>(Next());
        return guid == nullptr ? "<null guid>" : GuidText(*guid);
      }
      default:
        return "%";
    }
  }

  // Up to the width: spaces on the left or right, or zeros after the sign of a number.
  static std::string Padded(Field field, const Conversion &c) {
    std::string &text = field.text;
    if (text.size() >= c.width) return text;
    const size_t pad = c.width - text.size();
    if (c.left) {
      text.append(pad, ' ');
    } else if (c.zero && field.numeric) {
      const size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) ? 1 : 0;
      text.insert(sign, pad, '0');
    } else {
      text.insert(0, pad, ' ');
    }
    return text;
  }

  // Reads a full slot whatever the conversion; callers narrow the value themselves. Each call
  // moves marker_ on, so a Formatter can go through its list just once.
  uint64_t Next() { return VA_ARG(marker_, uint64_t); }
  static std::string HexDigits(uint64_t v, bool upper) {
    // Hex puts "0x" in front, which the conversions here must not show unless they add it
    // themselves.
    std::string s = Hex(v).substr(2);
    if (!upper) {
      for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
  }
  Platform &p_;
  VA_LIST marker_;
};

VOID EFIAPI DebugPrintFunction(UINTN errorLevel, const CHAR8 *format, VA_LIST marker) {
  (void)ServeValue<int>(Svc("DebugPrint.Print"), 0, [&] {
    if (format == nullptr) {
      P().Flag(MisuseId::DebugPrintNullFormat, {.service = "DebugPrint.Print"}, "debug print with a NULL format");
      return 0;
    }
    P().Part<DiagnosticsState>().debugMessages.push_back({errorLevel, Formatter(P(), marker).Format(format)});
    return 0;
  });
}

}  // namespace

void BuildDiagnostics(Platform &p, const Scenario &s) {
  const DiagnosticsSpec &d = s.Part<DiagnosticsSpec>();
  p.Part<DiagnosticsState>();
  p.bus.tscHz = d.tscHz;
  p.bus.msrs[kPstateStatusMsr] = d.currentPstate;
  // Every definition register exists; those the scenario leaves out are disabled and zero.
  for (unsigned i = 0; i < kPstateDefinitions; ++i) {
    uint64_t value = 0;
    if (i < d.pstates.size()) {
      value = kPstateEnabled | (static_cast<uint64_t>(d.pstates[i].did) << 8) | d.pstates[i].fid;
    }
    p.bus.msrs[kPstateDefinitionMsr0 + i] = value;
  }

  if (d.tscTable) {
    auto &table = p.Make<uint64_t>(*d.tscTable);
    p.SetConfigurationTable(gTscFrequencyTableGuid, &table);
  }

  if (d.debugPrintProtocol) {
    auto &protocol = p.Make<DEBUG_PRINT_PROTOCOL>();
    protocol.Print = DebugPrintFunction;
    p.InstallComponentProtocol(gDebugPrintProtocolGuid, &protocol, "debug print");
  }
}

}  // namespace sim
