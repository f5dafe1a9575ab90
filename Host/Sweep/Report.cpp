// The sweep's report: the summary of a result, the replay line of a case, the table and
// the JSON.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "Host/Report/Status.h"
#include "Host/Sweep/Sweep.h"

namespace sim {

size_t SweepResult::Passed() const {
  return static_cast<size_t>(
      std::count_if(cases.begin(), cases.end(), [](const SweepCase &c) { return c.injected && c.Passed(); }));
}
std::optional<SweepResult::Stack> SweepResult::DeepestStack() const {
  std::optional<Stack> deepest;
  if (listing.deepestStack) deepest = Stack{*listing.deepestStack, 0};
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].deepestStack && (!deepest || *cases[i].deepestStack > deepest->bytes)) {
      deepest = Stack{*cases[i].deepestStack, i + 1};
    }
  }
  return deepest;
}

size_t SweepResult::Failed() const {
  return static_cast<size_t>(std::count_if(cases.begin(), cases.end(), [](const SweepCase &c) { return !c.Passed(); })) +
         (listing.Passed() ? 0 : 1);
}

nlohmann::json SweepJson(const SweepResult &r) {
  auto one = [](const SweepCase &c) {
    nlohmann::json j;
    j["service"] = c.service;
    j["call"] = c.call;
    if (!c.firstService.empty()) j["after_failing"] = {{"service", c.firstService}, {"call", c.firstCall}};
    j["phase"] = c.phase;
    j["caller"] = c.caller;
    if (!c.step.empty()) j["step"] = c.step;
    if (c.injected) j["replay"] = ReplayLine(c);
    if (!c.detail.empty()) j["detail"] = c.detail;
    j["injected_status"] = c.injected ? nlohmann::json(StatusName(*c.injected)) : nlohmann::json(nullptr);
    j["outcome"] = c.outcome;
    j["passed"] = c.Passed();
    j["problems"] = c.problems;
    if (c.deepestStack) j["deepest_stack_bytes"] = *c.deepestStack;
    return j;
  };
  nlohmann::json j;
  j["scenario"] = r.scenario;
  j["listing"] = {{"outcome", r.listing.outcome}, {"passed", r.listing.Passed()}, {"problems", r.listing.problems}};
  if (r.listing.deepestStack) j["listing"]["deepest_stack_bytes"] = *r.listing.deepestStack;
  if (const std::optional<SweepResult::Stack> s = r.DeepestStack()) {
    j["deepest_stack"] = {{"bytes", s->bytes}, {"budget", kStackBudget}, {"case", s->caseNumber}};
  }
  nlohmann::json cases = nlohmann::json::array();
  for (const SweepCase &c : r.cases) cases.push_back(one(c));
  j["cases"] = cases;
  j["passed"] = r.Passed();
  j["failed"] = r.Failed();
  return j;
}

std::string ReplayLine(const SweepCase &c) {
  auto one = [](const std::string &service, uint32_t call, uint64_t status) {
    return "{ service = \"" + service + "\", call = " + std::to_string(call) + ", status = \"" + StatusName(status) +
           "\" }";
  };
  const uint64_t status = c.injected.value_or(EFI_DEVICE_ERROR);
  std::string faults = one(c.service, c.call, status);
  // A pair's first call failed with what the sweep gives that service.
  if (!c.firstService.empty()) {
    faults = one(c.firstService, c.firstCall, SweepFailureStatus(c.firstService).value_or(EFI_DEVICE_ERROR)) + ", " + faults;
  }
  return "fault = [" + faults + "]";
}

void TableText(const std::vector<std::string> &head, const std::vector<std::vector<std::string>> &rows,
               const std::vector<std::vector<std::string>> &under, std::ostream &out) {
  std::vector<size_t> width(head.size());
  for (size_t k = 0; k < head.size(); ++k) width[k] = head[k].size();
  for (const auto &row : rows) {
    for (size_t k = 0; k < row.size(); ++k) width[k] = std::max(width[k], row[k].size());
  }
  auto line = [&](const std::vector<std::string> &cells) {
    out << "  ";
    for (size_t k = 0; k < cells.size(); ++k) {
      out << cells[k];
      if (k + 1 < cells.size()) out << std::string(width[k] - cells[k].size() + 2, ' ');
    }
    out << "\n";
  };
  out << "\n";
  line(head);
  const std::string indent(width[0] + 4, ' ');
  for (size_t n = 0; n < rows.size(); ++n) {
    line(rows[n]);
    for (const std::string &l : under[n]) out << indent << l << "\n";
  }
}

void SweepText(const SweepResult &r, std::ostream &out) {
  out << "Fault sweep of \"" << r.scenario << "\": " << r.cases.size() << " firmware calls\n";
  out << "  boot without failures: " << r.listing.outcome << (r.listing.Passed() ? "" : "  FAILED") << "\n";
  for (const std::string &p : r.listing.problems) out << "      " << p << "\n";
  const std::vector<std::string> head = {"#", "call", "caller", "during", "injected", "outcome"};
  std::vector<std::vector<std::string>> rows, under;
  size_t i = 0;
  for (const SweepCase &c : r.cases) {
    const std::string during = c.step.empty() ? c.phase : c.step;
    const std::string what = (c.firstService.empty() ? "" : c.firstService + " #" + std::to_string(c.firstCall) + ", then ") +
                             c.service + " #" + std::to_string(c.call);
    rows.push_back({std::to_string(++i), what, c.caller.empty() ? "-" : c.caller,
                    during, c.injected ? StatusName(*c.injected) : std::string("-"),
                    (c.Passed() ? "" : "FAILED: ") + c.outcome});
    std::vector<std::string> lines;
    if (!c.detail.empty()) lines.push_back("looks for " + c.detail);
    lines.insert(lines.end(), c.problems.begin(), c.problems.end());
    if (c.injected) lines.push_back("replay: " + ReplayLine(c));
    under.push_back(std::move(lines));
  }
  TableText(head, rows, under, out);
  const auto notFailed = std::count_if(r.cases.begin(), r.cases.end(), [](const SweepCase &c) { return !c.injected; });
  if (notFailed != 0) out << "\n" << notFailed << " calls of services that do not fail were not failed";
  if (const std::optional<SweepResult::Stack> s = r.DeepestStack()) {
    out << "\nDeepest stack of the image: " << s->bytes << " bytes (budget " << kStackBudget << "), "
        << (s->caseNumber == 0 ? std::string("in the boot without failures") : "in case #" + std::to_string(s->caseNumber));
  }
  out << "\n" << r.Passed() << " passed, " << r.Failed() << " failed\n";
}

}  // namespace sim
