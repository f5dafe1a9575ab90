#include "Host/Scenario/ScenarioReader.h"

#include <cctype>
#include <filesystem>

#include "Host/Report/Status.h"

namespace sim {

std::string KeyPath(const std::string &path, const std::string &key) { return path.empty() ? key : path + "." + key; }

std::string NextToScenario(const std::string &scenarioSource, const std::string &name) {
  std::filesystem::path path(name);
  if (path.is_relative() && !scenarioSource.empty() && scenarioSource.front() != '<' && scenarioSource != "built-in") {
    path = std::filesystem::path(scenarioSource).parent_path() / path;
  }
  return path.string();
}

void ScenarioReader::Fail(const std::string &path, const std::string &problem) const {
  throw ScenarioError("key `" + path + "`: " + problem);
}

const toml::node *ScenarioReader::Take(const toml::table &t, const std::string &, const std::string &key) {
  const toml::node *n = t.get(key);
  if (n != nullptr) read_.insert(last_ = n);
  return n;
}

const toml::table *ScenarioReader::Table(const std::string &path) {
  const toml::node *n = root_.at_path(path).node();
  if (n == nullptr) return nullptr;
  if (!n->is_table()) Fail(path, "expected a table");
  read_.insert(last_ = n);
  return n->as_table();
}

std::vector<const toml::table *> ScenarioReader::TableArray(const std::string &path) {
  std::vector<const toml::table *> out;
  const toml::node *n = root_.at_path(path).node();
  if (n == nullptr) return out;
  if (!n->is_array_of_tables()) Fail(path, "expected an array of tables ([[" + path + "]])");
  read_.insert(last_ = n);
  for (const toml::node &e : *n->as_array()) {
    read_.insert(&e);
    out.push_back(e.as_table());
  }
  return out;
}

std::optional<int64_t> ScenarioReader::Int(const toml::table &t, const std::string &path, const std::string &key,
                                           int64_t min, int64_t max) {
  const toml::node *n = Take(t, path, key);
  if (n == nullptr) return std::nullopt;
  const auto v = n->value<int64_t>();
  if (!n->is_integer() || !v) Fail(KeyPath(path, key), "expected an integer");
  if (*v < min || *v > max) {
    Fail(KeyPath(path, key), "value " + std::to_string(*v) + " is outside " + Hex(static_cast<uint64_t>(min)) +
                                 ".." + Hex(static_cast<uint64_t>(max)));
  }
  return *v;
}

std::optional<bool> ScenarioReader::Bool(const toml::table &t, const std::string &path, const std::string &key) {
  const toml::node *n = Take(t, path, key);
  if (n == nullptr) return std::nullopt;
  if (!n->is_boolean()) Fail(KeyPath(path, key), "expected true or false");
  return *n->value<bool>();
}

std::optional<std::string> ScenarioReader::String(const toml::table &t, const std::string &path,
                                                  const std::string &key) {
  const toml::node *n = Take(t, path, key);
  if (n == nullptr) return std::nullopt;
  if (!n->is_string()) Fail(KeyPath(path, key), "expected a string");
  return *n->value<std::string>();
}

std::optional<EFI_GUID> ScenarioReader::Guid(const toml::table &t, const std::string &path, const std::string &key) {
  const auto s = String(t, path, key);
  if (!s) return std::nullopt;
  const auto g = ParseGuid(*s);
  if (!g) Fail(KeyPath(path, key), "\"" + *s + "\" is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)");
  return g;
}

std::optional<uint64_t> ScenarioReader::Status(const toml::table &t, const std::string &path,
                                               const std::string &key) {
  const auto s = String(t, path, key);
  if (!s) return std::nullopt;
  const auto v = ParseStatus(*s);
  if (!v) Fail(KeyPath(path, key), "\"" + *s + "\" is not a status name (EFI_NOT_FOUND, ...) or a 0x number");
  return v;
}

std::optional<std::vector<uint8_t>> ScenarioReader::Bytes(const toml::table &t, const std::string &path,
                                                          const std::string &key) {
  const auto s = String(t, path, key);
  if (!s) return std::nullopt;
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : *s) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
      if (high >= 0) Fail(KeyPath(path, key), "odd number of hex digits in a byte");
      continue;
    }
    const int d = std::isxdigit(static_cast<unsigned char>(c))
                      ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10))
                      : -1;
    if (d < 0) Fail(KeyPath(path, key), std::string("'") + c + "' is not a hex digit");
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) Fail(KeyPath(path, key), "odd number of hex digits");
  return out;
}

std::optional<Presence> ScenarioReader::PresenceOf(const toml::table &t, const std::string &path,
                                                                  const std::string &key) {
  const auto s = String(t, path, key);
  if (!s) return std::nullopt;
  if (*s == "present") return Presence::Present;
  if (*s == "late") return Presence::Late;
  if (*s == "absent") return Presence::Absent;
  Fail(KeyPath(path, key), "expected \"present\", \"late\" or \"absent\"");
}

const toml::array *ScenarioReader::Array(const toml::table &t, const std::string &path, const std::string &key) {
  const toml::node *n = Take(t, path, key);
  if (n == nullptr) return nullptr;
  if (!n->is_array()) Fail(KeyPath(path, key), "expected an array");
  return n->as_array();
}

// A key's path is spelled only when it fails: a big scenario has many keys.
void ScenarioReader::CheckTable(const toml::table &t, const std::string &path) const {
  for (const auto &[k, v] : t) {
    const auto key = [&, &k = k] { return KeyPath(path, std::string(k.str())); };
    if (!read_.count(&v)) Fail(key(), "unknown key (see docs/scenarios.md)");
    if (v.is_table()) CheckTable(*v.as_table(), key());
    if (v.is_array_of_tables()) {
      size_t i = 0;
      for (const toml::node &e : *v.as_array()) {
        const std::string element = key() + "[" + std::to_string(i++) + "]";
        if (!read_.count(&e)) Fail(element, "unknown key (see docs/scenarios.md)");
        CheckTable(*e.as_table(), element);
      }
    }
  }
}

void ScenarioReader::CheckAllRead() const { CheckTable(root_, ""); }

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
  if (last_ == nullptr || !FindKey(root_, last_, path)) return {};
  return path;
}

}  // namespace sim
