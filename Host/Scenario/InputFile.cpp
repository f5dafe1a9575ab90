#include "Host/Scenario/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "Host/Scenario/Scenario.h"
#include "Host/Report/Status.h"

namespace sim {
namespace {

const char *KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory, not a file";
  if (S_ISFIFO(mode)) return "a FIFO, not a regular file";
  if (S_ISCHR(mode)) return "a character device, not a regular file";
  if (S_ISBLK(mode)) return "a block device, not a regular file";
  if (S_ISSOCK(mode)) return "a socket, not a regular file";
  return "not a regular file";
}

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::vector<uint8_t> ReadInputFile(const std::string &path, const std::string &what, InputLimit limit) {
  auto fail = [&](const std::string &problem) { throw ScenarioError(what + ": " + path + " " + problem); };
  auto cannotRead = [&] { throw ScenarioError(what + ": cannot read " + path + ": " + std::strerror(errno)); };
  // Non-blocking, so that opening a FIFO returns at once and fstat can refuse it.
  const Descriptor d{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (d.fd < 0) cannotRead();
  struct stat st {};
  if (fstat(d.fd, &st) != 0) cannotRead();
  if (!S_ISREG(st.st_mode)) fail(std::string("is ") + KindOf(st.st_mode));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > limit.bytes) fail("is " + Hex(size) + " bytes: " + limit.reason);
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(size);
  } catch (const std::bad_alloc &) {
    fail("does not fit in memory (" + Hex(size) + " bytes)");
  }
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = read(d.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) cannotRead();
    if (n == 0) fail("shrank while it was read (" + Hex(done) + " of " + Hex(size) + " bytes)");
    done += static_cast<size_t>(n);
  }
  return bytes;
}

}  // namespace sim
