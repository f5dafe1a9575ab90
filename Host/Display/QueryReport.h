// The graphics driver's queries in the report (QueriesText, its text, is the Display
// row's part of the core's section).
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace sim {

struct BootRun;

void QueriesJson(const BootRun &run, nlohmann::json &j);

}  // namespace sim
