#include "Commands.h"

#include "Host/Emulator/EfiImage.h"
#include "Host/Platform/DriverCall.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>

namespace dxesim {

std::optional<sim::Scenario> LoadScenarioOrReport(const std::string &path, const std::string &image,
                                                  const std::string &map) {
  std::optional<sim::Scenario> s;
  try {
    s = path.empty() ? sim::DefaultScenario() : sim::LoadScenarioFile(path);
  } catch (const sim::ScenarioError &e) {
    std::cerr << "dxe-sim: " << (path.empty() ? "built-in scenario" : path) << ": " << e.what() << "\n";
    return std::nullopt;
  }
  if (image.empty() && !map.empty()) {
    std::cerr << "dxe-sim: --map names the functions of an --image, and no --image was given\n";
    return std::nullopt;
  }
  if (image.empty()) return s;
  if (!map.empty()) sim::EfiImage::UseMap(image, map);
  try {
    (void)sim::ShippedImage(image);
  } catch (const std::exception &e) {
    std::cerr << "dxe-sim: --image: " << e.what() << "\n";
    return std::nullopt;
  }
  s->image = image;
  return s;
}

int RunReportingErrors(const std::function<int()> &body) {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    std::cerr << "dxe-sim: out of memory: the host refused an allocation the run needed\n";
    return 2;
  } catch (const std::exception &e) {
    std::cerr << "dxe-sim: " << e.what() << "\n";
    return 2;
  }
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) close(fd_);
}

bool OutputFile::Failed(const char *doing) {
  std::cerr << "dxe-sim: " << option_ << ": cannot " << doing << " " << path_ << ": " << std::strerror(errno) << "\n";
  return false;
}

bool OutputFile::Open() {
  fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd_ >= 0 || Failed("create");
}

bool OutputFile::Finish(const std::string &bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failed("write");
    done += static_cast<size_t>(n);
  }
  const int fd = fd_;
  fd_ = -1;
  return close(fd) == 0 || Failed("write");
}

int FinishStdout(int status) {
  errno = 0;
  bool written = std::cout.flush() && fflush(stdout) == 0 && ferror(stdout) == 0;
  int error = errno;
  if (fclose(stdout) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written) return status;
  std::cerr << "dxe-sim: cannot write the report to standard output" << (error != 0 ? ": " : "")
            << (error != 0 ? std::strerror(error) : "") << "\n";
  return 2;
}

std::vector<Command> AllCommands() {
  return {
      RunCommand(),
      FlashMapCommand(),
      SfdpCommand(),
      SweepCommand(),
  };
}

}  // namespace dxesim
