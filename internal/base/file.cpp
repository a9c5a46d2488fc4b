/*
 * Reads a whole file by looping read() into a 16 KiB buffer until end of file. It retries when a
 * read is interrupted and turns open and read failures into SysError texts.
 */
#include "internal/base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pelorin::base {

Result<std::string> ReadFile(const std::string& path) {
  // A NUL would silently shorten the path the system sees.
  if (path.find('\0') != std::string::npos) return {{}, SysError("open", path, EINVAL)};
  // O_CLOEXEC keeps the descriptor from being inherited by any program this process execs.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, SysError("open", path, errno)};
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int e = errno;
      ::close(fd);
      return {{}, SysError("read", path, e)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(out), {}};
}

}  // namespace pelorin::base
