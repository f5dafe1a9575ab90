#include "Host/Scenario/ScenarioReader.h"

#include <toml++/toml.h>

#include <cctype>
#include <filesystem>
#include <new>
#include <sstream>

#include "Host/Report/Status.h"
#include "Host/Scenario/Scenario.h"

namespace sim {

std::string KeyPath(const std::string &path, const std::string &key) { return path.empty() ? key : path + "." + key; }

std::string NextToScenario(const std::string &scenarioSource, const std::string &name) {
  std::filesystem::path path(name);
  if (path.is_relative() && !scenarioSource.empty() && scenarioSource.front() != '<' && scenarioSource != "built-in") {
    path = std::filesystem::path(scenarioSource).parent_path() / path;
  }
  return path.string();
}

namespace {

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

const toml::node &Node(const ScenarioNode *n) { return *reinterpret_cast<const toml::node *>(n); }
const toml::table &Table(const ScenarioNode *n) { return *Node(n).as_table(); }
const ScenarioNode *Opaque(const toml::node *n) { return reinterpret_cast<const ScenarioNode *>(n); }

toml::table Parse(const std::string &text, const std::string &source) {
  try {
    return toml::parse(text, source);
  } catch (const std::bad_alloc &) {
    throw ScenarioError("out of memory parsing the TOML (" + std::to_string(text.size()) + " bytes)");
  } catch (const toml::parse_error &e) {
    std::ostringstream msg;
    msg << "TOML syntax error at line " << e.source().begin.line << ", column " << e.source().begin.column << ": "
        << e.description();
    throw ScenarioError(msg.str());
  }
}

}  // namespace

struct ScenarioReader::State {
  toml::table root;
  NodeSet read;  // every key and table somebody read
  const toml::node *last = nullptr;

  void Mark(const toml::node *n) { read.insert(last = n); }
  // The key's node, marked read; null when absent.
  const toml::node *Take(const ScenarioNode *table, const std::string &key) {
    const toml::node *n = Table(table).get(key);
    if (n != nullptr) Mark(n);
    return n;
  }
  void CheckTable(const ScenarioReader &r, const toml::table &t, const std::string &path) const;
};

ScenarioReader::ScenarioReader(const std::string &text, const std::string &source) : state_(std::make_unique<State>()) {
  state_->root = Parse(text, source);
}

ScenarioReader::~ScenarioReader() = default;

void ScenarioReader::Fail(const std::string &path, const std::string &problem) const {
  throw ScenarioError("key `" + path + "`: " + problem);
}

ScenarioSection ScenarioReader::Root() { return ScenarioSection(this, Opaque(&state_->root), ""); }

ScenarioSection ScenarioReader::Section(const std::string &path) {
  const toml::node *n = state_->root.at_path(path).node();
  if (n == nullptr) return ScenarioSection(this, nullptr, path);
  if (!n->is_table()) Fail(path, "expected a table");
  state_->Mark(n);
  return ScenarioSection(this, Opaque(n), path);
}

ScenarioTables ScenarioReader::Sections(const std::string &path) {
  ScenarioTables out(this, path);
  const toml::node *n = state_->root.at_path(path).node();
  if (n == nullptr) return out;
  if (!n->is_array_of_tables()) Fail(path, "expected an array of tables ([[" + path + "]])");
  state_->Mark(n);
  for (const toml::node &e : *n->as_array()) {
    state_->read.insert(&e);
    out.tables_.push_back(Opaque(&e));
  }
  return out;
}

void ScenarioTables::Fail(const std::string &problem) const { r_->Fail(path_, problem); }

void ScenarioSection::Fail(const std::string &problem) const { r_->Fail(path_, problem); }

void ScenarioSection::Fail(const std::string &key, const std::string &problem) const {
  r_->Fail(KeyPath(path_, key), problem);
}

bool ScenarioSection::Has(const std::string &key) const { return Table(table_).contains(key); }

bool ScenarioSection::HasString(const std::string &key) const {
  const toml::node *n = Table(table_).get(key);
  return n != nullptr && n->is_string();
}

std::vector<std::string> ScenarioSection::Keys() const {
  std::vector<std::string> keys;
  for (const auto &[k, v] : Table(table_)) keys.emplace_back(k.str());
  return keys;
}

std::optional<int64_t> ScenarioSection::Int(const std::string &key, int64_t min, int64_t max) {
  const toml::node *n = r_->state_->Take(table_, key);
  if (n == nullptr) return std::nullopt;
  const auto v = n->value<int64_t>();
  if (!n->is_integer() || !v) Fail(key, "expected an integer");
  if (*v < min || *v > max) {
    Fail(key, "value " + std::to_string(*v) + " is outside " + Hex(static_cast<uint64_t>(min)) + ".." +
                  Hex(static_cast<uint64_t>(max)));
  }
  return *v;
}

std::optional<bool> ScenarioSection::Bool(const std::string &key) {
  const toml::node *n = r_->state_->Take(table_, key);
  if (n == nullptr) return std::nullopt;
  if (!n->is_boolean()) Fail(key, "expected true or false");
  return *n->value<bool>();
}

std::optional<std::string> ScenarioSection::String(const std::string &key) {
  const toml::node *n = r_->state_->Take(table_, key);
  if (n == nullptr) return std::nullopt;
  if (!n->is_string()) Fail(key, "expected a string");
  return *n->value<std::string>();
}

std::optional<EFI_GUID> ScenarioSection::Guid(const std::string &key) {
  const auto s = String(key);
  if (!s) return std::nullopt;
  const auto g = ParseGuid(*s);
  if (!g) Fail(key, "\"" + *s + "\" is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)");
  return g;
}

std::optional<uint64_t> ScenarioSection::Status(const std::string &key) {
  const auto s = String(key);
  if (!s) return std::nullopt;
  const auto v = ParseStatus(*s);
  if (!v) Fail(key, "\"" + *s + "\" is not a status name (EFI_NOT_FOUND, ...) or a 0x number");
  return v;
}

std::optional<std::vector<uint8_t>> ScenarioSection::Bytes(const std::string &key) {
  const auto s = String(key);
  if (!s) return std::nullopt;
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : *s) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
      if (high >= 0) Fail(key, "odd number of hex digits in a byte");
      continue;
    }
    const int d = std::isxdigit(static_cast<unsigned char>(c))
                      ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10))
                      : -1;
    if (d < 0) Fail(key, std::string("'") + c + "' is not a hex digit");
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) Fail(key, "odd number of hex digits");
  return out;
}

std::optional<Presence> ScenarioSection::PresenceOf(const std::string &key) {
  const auto s = String(key);
  if (!s) return std::nullopt;
  if (*s == "present") return Presence::Present;
  if (*s == "late") return Presence::Late;
  if (*s == "absent") return Presence::Absent;
  Fail(key, "expected \"present\", \"late\" or \"absent\"");
}

ScenarioValues ScenarioSection::Array(const std::string &key) {
  ScenarioValues out;
  const toml::node *n = r_->state_->Take(table_, key);
  if (n == nullptr) return out;
  if (!n->is_array()) Fail(key, "expected an array");
  out.r_ = r_;
  out.present_ = true;
  out.path_ = KeyPath(path_, key);
  for (const toml::node &e : *n->as_array()) out.nodes_.push_back(Opaque(&e));
  return out;
}

bool ScenarioValue::IsInteger() const { return Node(node_).is_integer(); }
bool ScenarioValue::IsTable() const { return Node(node_).is_table(); }
std::optional<int64_t> ScenarioValue::AsInt() const { return Node(node_).value<int64_t>(); }
std::optional<std::string> ScenarioValue::AsString() const { return Node(node_).value<std::string>(); }

ScenarioSection ScenarioValue::AsSection() const {
  r_->state_->read.insert(&Node(node_));
  return ScenarioSection(r_, node_, Path());
}

// A key's path is spelled only when it fails: a big scenario has many keys.
void ScenarioReader::State::CheckTable(const ScenarioReader &r, const toml::table &t, const std::string &path) const {
  for (const auto &[k, v] : t) {
    const auto key = [&, &k = k] { return KeyPath(path, std::string(k.str())); };
    if (!read.count(&v)) r.Fail(key(), "unknown key (see docs/scenarios.md)");
    if (v.is_table()) CheckTable(r, *v.as_table(), key());
    if (v.is_array_of_tables()) {
      size_t i = 0;
      for (const toml::node &e : *v.as_array()) {
        const std::string element = key() + "[" + std::to_string(i++) + "]";
        if (!read.count(&e)) r.Fail(element, "unknown key (see docs/scenarios.md)");
        CheckTable(r, *e.as_table(), element);
      }
    }
  }
}

void ScenarioReader::CheckAllRead() const { state_->CheckTable(*this, state_->root, ""); }

namespace {

// Spells the path of target below n into path; false when it is not there.
bool FindKey(const toml::node &n, const toml::node *target, std::string &path) {
  auto below = [&](const toml::node &child, std::string childPath) {
    if (&child != target && !FindKey(child, target, childPath)) return false;
    path = std::move(childPath);
    return true;
  };
  if (const toml::table *t = n.as_table()) {
    for (const auto &[k, v] : *t) {
      if (below(v, KeyPath(path, std::string(k.str())))) return true;
    }
  } else if (const toml::array *a = n.as_array()) {
    for (size_t i = 0; i < a->size(); ++i) {
      if (below((*a)[i], path + "[" + std::to_string(i) + "]")) return true;
    }
  }
  return false;
}

}  // namespace

std::string ScenarioReader::LastKey() const {
  std::string path;
  if (state_->last == nullptr || !FindKey(state_->root, state_->last, path)) return {};
  return path;
}

}  // namespace sim
