// POSIX side of the process services (os/system.h).
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "os/system.h"

namespace gw::os {

bool utcTime(std::time_t secs, std::tm* out) { return gmtime_r(&secs, out) != nullptr; }

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

int processId() { return static_cast<int>(getpid()); }

std::string errnoText(int code) {
  char buf[256] = {};
  // The GNU strerror_r returns its text (maybe not in buf), the XSI one 0.
  auto r = strerror_r(code, buf, sizeof buf);
  if constexpr (std::is_same_v<decltype(r), char*>) {
    return r != nullptr ? r : "error " + std::to_string(code);
  } else {
    return r == 0 ? buf : "error " + std::to_string(code);
  }
}

std::string systemErrorText(unsigned long code) { return errnoText(static_cast<int>(code)); }

bool isNoSpaceError(int code) { return code == ENOSPC || code == EDQUOT || code == EFBIG; }

bool isReadOnlyError(int code) { return code == EROFS || code == EACCES || code == EPERM; }

void writeStandardError(const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(2, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace gw::os
