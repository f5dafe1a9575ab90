// Dynamic PCDs by token space and token number, kept in GetNextToken order.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Host/Report/Status.h"
#include "Uefi/Tables.h"

namespace sim {

enum class PcdKind : uint8_t { U8, U16, U32, U64, Bool, Ptr };

struct PcdEntry {
  EFI_GUID space;
  uint64_t token = 0;
  PcdKind kind = PcdKind::U64;
  uint64_t value = 0;          // for the scalar kinds
  std::vector<uint8_t> bytes;  // for Ptr
};

// A token whose calls that return a status (the setters, GetNextToken from it) answer
// this one instead; the getters have no status to answer.
struct PcdStatus {
  EFI_GUID space;
  uint64_t token;
  uint64_t status;
};

// The value's size in bytes, as GetSize answers it.
uint64_t PcdSize(const PcdEntry &e);

class PcdDatabase {
 public:
  void Define(PcdEntry e);  // replaces an entry with the same space and token
  PcdEntry *Find(const EFI_GUID &space, uint64_t token);
  const PcdEntry *Find(const EFI_GUID &space, uint64_t token) const;
  // The token after token in its space's order: 0 gives the first, the last gives 0.
  EFI_STATUS NextToken(const EFI_GUID &space, uint64_t *token) const;
  const std::vector<PcdEntry> &All() const { return entries_; }
  void SetStatus(const PcdStatus &s) { statuses_.push_back(s); }
  std::optional<uint64_t> StatusOf(const EFI_GUID &space, uint64_t token) const;
  // Every GetPtr lookup, in order: which values a reader asked for, and how many
  // hardware accesses the bus had seen by then (what the reader did between lookups).
  struct PtrRead {
    EFI_GUID space;
    uint64_t token;
    uint64_t busAccesses;
  };
  std::vector<PtrRead> ptrReads;

 private:
  // A space's entries in definition order, and where each token sits in it.
  struct Space {
    std::vector<size_t> order;                   // indexes into entries_
    std::unordered_map<uint64_t, size_t> place;  // token -> position in order
  };
  const Space *SpaceOf(const EFI_GUID &space) const;
  std::vector<PcdEntry> entries_;
  std::vector<PcdStatus> statuses_;
  std::unordered_map<EFI_GUID, Space, GuidHash, GuidEqual> spaces_;
};

}  // namespace sim
