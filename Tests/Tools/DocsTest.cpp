// The lists the docs give that the tool also knows: a boot event or an exit status
// added to one and not the other fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "Host/Platform/BootEvents.h"
#include "SimTest.h"

namespace {

std::string Doc(const std::string &relative) {
  std::ifstream in(simtest::SourcePath(relative));
  EXPECT_TRUE(in) << relative;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The part of text from the heading to the next heading of its level.
std::string Section(const std::string &text, const std::string &heading) {
  const size_t at = text.find("\n" + heading + "\n");
  if (at == std::string::npos) return {};
  const size_t end = text.find("\n## ", at + 1);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(Docs, EveryBootEventIsNamedWhereTheDocsListThem) {
  const std::string reference = Section(Doc("docs/reference.md"), "## Boot events");
  ASSERT_FALSE(reference.empty());
  const std::string scenarios = Doc("docs/scenarios.md");
  const size_t row = scenarios.find("| `events` |");
  ASSERT_NE(row, std::string::npos);
  const std::string eventsRow = scenarios.substr(row, scenarios.find('\n', row) - row);
  for (const sim::BootEvent &e : sim::BootEvents()) {
    const std::string name = "`" + std::string(e.name) + "`";
    EXPECT_NE(reference.find(name), std::string::npos) << e.name << " is not in docs/reference.md's boot events";
    EXPECT_NE(eventsRow.find(name), std::string::npos) << e.name << " is not in docs/scenarios.md's events row";
  }
}

// Each status the help gives has its row in docs/reference.md, and no row is left over.
TEST(Docs, TheExitStatusesAreTheHelpsOwn) {
  const std::string help = simtest::RunDxeSim("--help").text;
  const std::string table = Section(Doc("docs/reference.md"), "## Exit statuses of `dxe-sim`");
  ASSERT_FALSE(table.empty());
  std::vector<std::string> fromHelp, fromDoc;
  const std::regex helpLine(R"(\n  ([0-9])  )"), docRow(R"(\n\| ([0-9]) \|)");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), helpLine); it != std::sregex_iterator(); ++it) {
    fromHelp.push_back((*it)[1]);
  }
  for (auto it = std::sregex_iterator(table.begin(), table.end(), docRow); it != std::sregex_iterator(); ++it) {
    fromDoc.push_back((*it)[1]);
  }
  EXPECT_GE(fromHelp.size(), 8u) << help;
  EXPECT_EQ(fromDoc, fromHelp);
}

}  // namespace
