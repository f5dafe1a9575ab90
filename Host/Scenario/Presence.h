// How a peer's protocol is there for the driver: installed before start-up, installed
// later by a boot event, or never.
#pragma once

namespace sim {

enum class Presence { Present, Late, Absent };

}  // namespace sim
