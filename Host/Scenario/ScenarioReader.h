// Typed reading of a scenario's TOML with errors that name the key. Every key read is
// remembered; what nobody read is reported as unknown, so a typo never passes silently.
// A section reads its table through a cursor (ScenarioSection): one line per key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Host/Scenario/InputFile.h"
#include "Host/Scenario/Presence.h"
#include "Uefi/Types.h"

namespace sim {

class ScenarioReader;
class ScenarioValues;
// A node of the parsed file; only the reader looks inside.
struct ScenarioNode;

std::string KeyPath(const std::string &path, const std::string &key);

// One table of the scenario ("spi_flash", "pci[2]") and the path its errors name. A
// section that is not in the file tests false; reading a key marks it read.
class ScenarioSection {
 public:
  explicit operator bool() const { return table_ != nullptr; }
  const std::string &Path() const { return path_; }
  std::string KeyOf(const std::string &key) const { return KeyPath(path_, key); }

  // Looks without reading: whether the key is there, and whether it holds a string.
  bool Has(const std::string &key) const;
  bool HasString(const std::string &key) const;
  // The keys of the table, in the file's order.
  std::vector<std::string> Keys() const;

  // Each reader answers nothing when the key is absent and fails naming it when the
  // value is of the wrong kind or out of range.
  std::optional<int64_t> Int(const std::string &key, int64_t min, int64_t max);
  std::optional<bool> Bool(const std::string &key);
  std::optional<std::string> String(const std::string &key);
  std::optional<EFI_GUID> Guid(const std::string &key);
  std::optional<uint64_t> Status(const std::string &key);
  // A hex string such as "02 03 08 00": whitespace between bytes is ignored.
  std::optional<std::vector<uint8_t>> Bytes(const std::string &key);
  // "present" (installed before start-up), "late" (installed by a boot event) or "absent".
  std::optional<Presence> PresenceOf(const std::string &key);

  // The same, stored into out when the key is there; true when it was.
  template <class T>
  bool Int(const std::string &key, T &out, int64_t min, int64_t max) {
    const std::optional<int64_t> v = Int(key, min, max);
    if (v) Store(out, *v);
    return v.has_value();
  }
  bool Bool(const std::string &key, bool &out) { return Keep(Bool(key), out); }
  bool String(const std::string &key, std::string &out) { return Keep(String(key), out); }
  bool Bytes(const std::string &key, std::vector<uint8_t> &out) { return Keep(Bytes(key), out); }
  bool PresenceOf(const std::string &key, Presence &out) { return Keep(PresenceOf(key), out); }

  // An array of values whose elements the caller reads; empty when absent.
  ScenarioValues Array(const std::string &key);

  [[noreturn]] void Fail(const std::string &problem) const;                         // names the section
  [[noreturn]] void Fail(const std::string &key, const std::string &problem) const;  // names path.key

 private:
  friend class ScenarioReader;
  friend class ScenarioTables;
  friend class ScenarioValue;
  ScenarioSection(ScenarioReader *r, const ScenarioNode *table, std::string path)
      : r_(r), table_(table), path_(std::move(path)) {}
  template <class T>
  static void Store(T &out, int64_t v) {
    out = static_cast<T>(v);
  }
  template <class T>
  static void Store(std::optional<T> &out, int64_t v) {
    out = static_cast<T>(v);
  }
  template <class T>
  static bool Keep(std::optional<T> v, T &out) {
    if (v) out = std::move(*v);
    return v.has_value();
  }
  ScenarioReader *r_ = nullptr;
  const ScenarioNode *table_ = nullptr;
  std::string path_;
};

// One element of an array of values ("boot.events[2]"), read by the section itself.
class ScenarioValue {
 public:
  std::string Path() const { return arrayPath_ + "[" + std::to_string(index_) + "]"; }
  bool IsInteger() const;
  bool IsTable() const;
  // The element as that type, when it converts; nothing otherwise.
  std::optional<int64_t> AsInt() const;
  std::optional<std::string> AsString() const;
  // An element that is a table ([{type = 1}, ...]): marked read, its keys read through
  // the section.
  ScenarioSection AsSection() const;

 private:
  friend class ScenarioValues;
  ScenarioValue(ScenarioReader *r, const ScenarioNode *n, std::string arrayPath, size_t index)
      : r_(r), node_(n), arrayPath_(std::move(arrayPath)), index_(index) {}
  ScenarioReader *r_;
  const ScenarioNode *node_;
  std::string arrayPath_;
  size_t index_;
};

// The elements of an array of values; an absent key gives none.
class ScenarioValues {
 public:
  explicit operator bool() const { return present_; }
  size_t size() const { return nodes_.size(); }
  ScenarioValue operator[](size_t i) const { return ScenarioValue(r_, nodes_[i], path_, i); }
  const std::string &Path() const { return path_; }

 private:
  friend class ScenarioSection;
  ScenarioValues() = default;
  ScenarioReader *r_ = nullptr;
  bool present_ = false;
  std::string path_;
  std::vector<const ScenarioNode *> nodes_;
};

// The tables of an array of tables ("pci"), each named "pci[i]"; empty when absent.
class ScenarioTables {
 public:
  size_t size() const { return tables_.size(); }
  bool empty() const { return tables_.empty(); }
  ScenarioSection operator[](size_t i) const {
    return ScenarioSection(r_, tables_[i], path_ + "[" + std::to_string(i) + "]");
  }
  class Iterator {
   public:
    ScenarioSection operator*() const { return (*tables_)[i_]; }
    Iterator &operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const Iterator &o) const { return i_ != o.i_; }

   private:
    friend class ScenarioTables;
    Iterator(const ScenarioTables *t, size_t i) : tables_(t), i_(i) {}
    const ScenarioTables *tables_;
    size_t i_;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, tables_.size()); }
  const std::string &Path() const { return path_; }
  [[noreturn]] void Fail(const std::string &problem) const;

 private:
  friend class ScenarioReader;
  ScenarioTables(ScenarioReader *r, std::string path) : r_(r), path_(std::move(path)) {}
  ScenarioReader *r_;
  std::string path_;
  std::vector<const ScenarioNode *> tables_;
};

class ScenarioReader {
 public:
  // Parses the text; throws ScenarioError at a syntax error (naming line and column)
  // or when memory runs out.
  ScenarioReader(const std::string &text, const std::string &source);
  ~ScenarioReader();
  ScenarioReader(const ScenarioReader &) = delete;
  ScenarioReader &operator=(const ScenarioReader &) = delete;

  // The file's top level (name, description): its keys have no section in their path.
  ScenarioSection Root();
  // A table at a dotted path ("flash.map"); tests false when absent.
  ScenarioSection Section(const std::string &path);
  // An array of tables ("pci").
  ScenarioTables Sections(const std::string &path);

  [[noreturn]] void Fail(const std::string &path, const std::string &problem) const;
  // Unknown keys anywhere in the file.
  void CheckAllRead() const;
  // The path of the key read last ("boot.query_instances"), or empty before the first.
  std::string LastKey() const;

 private:
  friend class ScenarioSection;
  friend class ScenarioValue;
  struct State;
  std::unique_ptr<State> state_;
};

// A file a scenario names, found next to the scenario file unless the name is absolute.
std::string NextToScenario(const std::string &scenarioSource, const std::string &name);

}  // namespace sim
