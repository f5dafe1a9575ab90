#include "Host/Platform/PassedIn.h"

#include <cstring>
#include <stdexcept>

#include "Host/Platform/DriverCall.h"
#include "Host/Platform/Platform.h"
#include "Host/Report/Status.h"

namespace sim {

PassedIn::PassedIn(Platform &p, uint64_t function, uint64_t *words, const uint64_t *reach, size_t count)
    : p_(p), function_(function), argumentsBefore_(p.walls.callArguments.size()) {
  for (size_t i = 0; i < count; ++i) {
    const uint64_t bytes = reach[i] & ~kReachReadOnly;
    if (bytes == 0 || words[i] == 0) continue;
    if (p.arena.Contains(words[i]) || p.InDriverImage(words[i])) {
      p.walls.callArguments.emplace_back(words[i], bytes);
      continue;
    }
    if (count_ == kMost) throw std::logic_error("more objects passed into one driver call than PassedIn holds");
    void *copy = nullptr;
    if (auto spare = p.passedSpares.find(bytes); spare != p.passedSpares.end()) {
      copy = reinterpret_cast<void *>(spare->second);
      p.passedSpares.erase(spare);
    } else {
      copy = p.arena.Place(bytes, 8, "an object the platform passed into the driver");
      if (copy == nullptr) throw std::runtime_error("the platform's arena is full");
    }
    std::memcpy(copy, reinterpret_cast<const void *>(words[i]), bytes);
    copies_[count_++] = {words[i], reinterpret_cast<uint64_t>(copy), bytes, (reach[i] & kReachReadOnly) != 0};
    words[i] = reinterpret_cast<uint64_t>(copy);
    p.walls.callArguments.emplace_back(words[i], bytes);
  }
}

void PassedIn::Back() {
  for (size_t i = 0; i < count_; ++i) {
    const Copy &c = copies_[i];
    auto *host = reinterpret_cast<void *>(c.host);
    const auto *copy = reinterpret_cast<const void *>(c.copy);
    if (std::memcmp(host, copy, c.bytes) != 0) {
      if (c.readOnly) {
        const std::string fn = p_.FunctionName(function_);
        p_.Flag(MisuseId::ConstantObjectWritten, {.service = fn, .object = Hex(c.copy)},
                fn + " wrote to the constant object the platform passed it at " + Hex(c.copy));
      } else {
        std::memcpy(host, copy, c.bytes);
      }
    }
    p_.passedSpares.emplace(c.bytes, c.copy);
  }
  count_ = 0;
  p_.walls.callArguments.resize(argumentsBefore_);
}

}  // namespace sim
