// Typed reading of a scenario's TOML with errors that name the key. Every key read is
// remembered; what nobody read is reported as unknown, so a typo never passes silently.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Host/Scenario/InputFile.h"
#include "Host/Scenario/Presence.h"
#include "Host/Scenario/Scenario.h"

namespace sim {

// The nodes somebody read: a flat set of pointers, as a big scenario has hundreds of
// thousands and a node-based set spends most of its time in the allocator.
class NodeSet {
 public:
  void insert(const void *p) {
    if (2 * (size_ + 1) > slots_.size()) Grow();
    if (Place(p)) ++size_;
  }
  size_t count(const void *p) const {
    if (slots_.empty()) return 0;
    for (size_t i = Hash(p);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == p) return 1;
      if (slots_[i] == nullptr) return 0;
    }
  }

 private:
  size_t Hash(const void *p) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) >> 3) * 0x9E3779B97F4A7C15ULL) & (slots_.size() - 1);
  }
  bool Place(const void *p) {
    for (size_t i = Hash(p);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == p) return false;
      if (slots_[i] == nullptr) {
        slots_[i] = p;
        return true;
      }
    }
  }
  void Grow() {
    std::vector<const void *> old(slots_.empty() ? 64 : 2 * slots_.size(), nullptr);
    old.swap(slots_);
    for (const void *p : old) {
      if (p != nullptr) Place(p);
    }
  }
  std::vector<const void *> slots_;
  size_t size_ = 0;
};

class ScenarioReader {
 public:
  explicit ScenarioReader(const toml::table &root) : root_(root) {}

  // A sub-table at a dotted path ("display"), or null when absent.
  const toml::table *Table(const std::string &path);
  // An array of tables ("pci"); empty when absent.
  std::vector<const toml::table *> TableArray(const std::string &path);
  // An element a section read itself (a table inside an array of values).
  void MarkRead(const toml::node &n) { read_.insert(&n); }

  // Readers on a table found above; path is the table's own path for messages.
  std::optional<int64_t> Int(const toml::table &t, const std::string &path, const std::string &key, int64_t min,
                             int64_t max);
  std::optional<bool> Bool(const toml::table &t, const std::string &path, const std::string &key);
  std::optional<std::string> String(const toml::table &t, const std::string &path, const std::string &key);
  std::optional<EFI_GUID> Guid(const toml::table &t, const std::string &path, const std::string &key);
  std::optional<uint64_t> Status(const toml::table &t, const std::string &path, const std::string &key);
  // A hex string such as "02 03 08 00": whitespace between bytes is ignored.
  std::optional<std::vector<uint8_t>> Bytes(const toml::table &t, const std::string &path, const std::string &key);
  // "present" (installed before start-up), "late" (installed by a boot event) or "absent".
  std::optional<Presence> PresenceOf(const toml::table &t, const std::string &path, const std::string &key);
  // An array whose elements the caller reads; marks the key as read.
  const toml::array *Array(const toml::table &t, const std::string &path, const std::string &key);

  [[noreturn]] void Fail(const std::string &path, const std::string &problem) const;
  // Unknown keys anywhere in the file.
  void CheckAllRead() const;
  // The path of the key read last ("boot.query_instances"), or empty before the first.
  std::string LastKey() const;

 private:
  const toml::node *Take(const toml::table &t, const std::string &path, const std::string &key);
  void CheckTable(const toml::table &t, const std::string &path) const;
  const toml::table &root_;
  NodeSet read_;  // every key and table somebody read
  const toml::node *last_ = nullptr;
};

std::string KeyPath(const std::string &path, const std::string &key);

// A file a scenario names, found next to the scenario file unless the name is absolute.
std::string NextToScenario(const std::string &scenarioSource, const std::string &name);

}  // namespace sim
