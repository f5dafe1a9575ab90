// The areas' parts of a scenario: one value per type, created with its defaults on first
// use and copied with the scenario, so the core holds an area's settings without knowing
// their type.
#pragma once

#include <memory>
#include <vector>

namespace sim {

class ScenarioParts {
 public:
  ScenarioParts() = default;
  ScenarioParts(const ScenarioParts &o) { *this = o; }
  ScenarioParts &operator=(const ScenarioParts &o) {
    if (this == &o) return *this;
    std::vector<Entry> copy;
    copy.reserve(o.parts_.size());
    for (const Entry &e : o.parts_) copy.push_back({e.key, e.part->Clone()});
    parts_ = std::move(copy);
    return *this;
  }
  ScenarioParts(ScenarioParts &&) noexcept = default;
  ScenarioParts &operator=(ScenarioParts &&) noexcept = default;

  template <class T>
  T &Get() {
    if (Base *b = Find(&kKey<T>)) return static_cast<Holder<T> &>(*b).value;
    auto holder = std::make_unique<Holder<T>>();
    T &v = holder->value;
    parts_.push_back({&kKey<T>, std::move(holder)});
    return v;
  }
  // An absent part reads as its defaults.
  template <class T>
  const T &Get() const {
    static const T kDefaults{};
    const Base *b = Find(&kKey<T>);
    return b != nullptr ? static_cast<const Holder<T> &>(*b).value : kDefaults;
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual std::unique_ptr<Base> Clone() const = 0;
  };
  template <class T>
  struct Holder final : Base {
    T value{};
    std::unique_ptr<Base> Clone() const override { return std::make_unique<Holder>(*this); }
  };
  struct Entry {
    const void *key;
    std::unique_ptr<Base> part;
  };
  // One address per type names its part.
  template <class T>
  static inline const char kKey = 0;

  Base *Find(const void *key) const {
    for (const Entry &e : parts_) {
      if (e.key == key) return e.part.get();
    }
    return nullptr;
  }
  std::vector<Entry> parts_;
};

}  // namespace sim
