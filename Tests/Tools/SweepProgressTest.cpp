// The sweep shows its progress to a person at a terminal, and to nobody else.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "SimTest.h"

using namespace simtest;

namespace {

// What dxe-sim wrote to its stderr when that was a terminal; stdout goes to the pipe.
std::string StderrOnATerminal(const std::string &arguments, std::string &stdoutText) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no pty";
  const std::string terminal = ptsname(master);
  stdoutText = RunDxeSimStdout(arguments + " 2>" + terminal);
  fcntl(master, F_SETFL, O_NONBLOCK);
  std::string seen;
  char buf[4096];
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) seen.append(buf, static_cast<size_t>(n));
  close(master);
  return seen;
}

TEST(SweepProgress, OnlyOnATerminalAndNeverWithJson) {
  std::string out;
  const std::string terminal = StderrOnATerminal("sweep", out);
  EXPECT_NE(terminal.find("sweep: 0/"), std::string::npos) << terminal;
  EXPECT_EQ(out.find("sweep: 0/"), std::string::npos);
  EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;

  const std::string withJson = StderrOnATerminal("sweep --json", out);
  EXPECT_EQ(withJson.find("sweep:"), std::string::npos) << withJson;
  EXPECT_TRUE(nlohmann::json::accept(out));

  const DxeSimOutput piped = RunDxeSim("sweep");  // stderr into the same pipe: no terminal
  EXPECT_EQ(piped.text.find("sweep: 0/"), std::string::npos);
}

}  // namespace
