// A memory-mapped device's registers as a table: where each sits, the name the trace
// shows, the widths and directions it takes. A model decodes every access through its
// table, so its trace labels, its width checks and its decode cannot disagree.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

enum class Access : uint8_t { Read = 1, Write = 2, ReadWrite = 3 };

// A set of access widths: bit n allows an access n bytes wide.
using Widths = uint16_t;
constexpr Widths kNoWidth = 0, kByte = 1 << 1, kWord = 1 << 2, kDword = 1 << 4, kQword = 1 << 8;
constexpr Widths kAnyWidth = kByte | kWord | kDword | kQword;

// A decoder compares only some address bits: the row at kElsewhere stands for what an
// access reaches where no register starts (and no byte lane of one lies).
constexpr uint64_t kElsewhere = ~0ULL;

struct Register {
  uint64_t offset;  // from the device's base
  const char *name;
  Widths widths;
  Access access;
  // Bytes from offset that reach the register as its byte lanes; 0: only an access that
  // starts at offset.
  uint8_t lanes = 0;
};

// What an access reaches. row is null only where the table has no row at kElsewhere and
// nothing else decodes the offset.
struct Decoded {
  const Register *row = nullptr;
  bool widthAllowed = false;
  bool accessAllowed = false;
};

template <size_t N>
struct RegisterTable {
  Register rows[N];

  // The trace label: the register that starts at offset, else the one at kElsewhere.
  const char *Name(uint64_t offset) const {
    for (const Register &r : rows) {
      if (r.offset == offset) return r.name;
    }
    for (const Register &r : rows) {
      if (r.offset == kElsewhere) return r.name;
    }
    return "";
  }

  // The register at offset or whose byte lanes cover it, else the one at kElsewhere;
  // where two rows share a place (a read register and a write register at one address),
  // the one that takes the direction.
  Decoded Decode(uint64_t offset, unsigned width, Access access) const {
    const Register *r = Pick([offset](const Register &x) { return Covers(x, offset); }, access);
    if (r == nullptr) r = Pick([](const Register &x) { return x.offset == kElsewhere; }, access);
    if (r == nullptr) return {};
    return {r, width < 16 && (r->widths & (1u << width)) != 0 && !CrossesDword(offset, width), Takes(*r, access)};
  }

  // A device register is reached within aligned dwords (a qword on a qword boundary;
  // offsets count from a dword-aligned base): an access that crosses a dword boundary is
  // split by the processor into two bus cycles, which no register takes as one access.
  static bool CrossesDword(uint64_t offset, unsigned width) {
    return width == 8 ? (offset % 8) != 0 : (offset % 4) + width > 4;
  }

 private:
  static bool Covers(const Register &r, uint64_t offset) {
    return r.offset != kElsewhere && offset - r.offset < (r.lanes > 0 ? r.lanes : 1u);
  }
  static bool Takes(const Register &r, Access access) {
    return (static_cast<uint8_t>(r.access) & static_cast<uint8_t>(access)) != 0;
  }
  // Among the rows that are there, the first that takes the direction, else the first.
  template <typename There>
  const Register *Pick(There there, Access access) const {
    const Register *first = nullptr;
    for (const Register &r : rows) {
      if (!there(r)) continue;
      if (Takes(r, access)) return &r;
      if (first == nullptr) first = &r;
    }
    return first;
  }
};

}  // namespace sim
