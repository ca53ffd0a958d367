// POSIX side of the process services (os/system.h).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "os/system.h"
#include "os/text.h"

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

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

// Without a converter of the system's, only ASCII and the half-width
// katakana (one byte each, in order from U+FF61) are decoded; a double-byte
// character is one U+FFFD.
std::string cp932ToUtf8(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else if (b >= 0xa1 && b <= 0xdf) {
      const unsigned c = 0xff61 + (b - 0xa1);  // three bytes of UTF-8
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      if (cp932LeadByte(b) && i + 1 < bytes.size() &&
          cp932TrailByte(static_cast<unsigned char>(bytes[i + 1]))) {
        ++i;
      }
      out += kReplacement;
    }
  }
  return out;
}

// The system's texts are UTF-8 (or ASCII); a byte that is not is U+FFFD.
std::string systemCodePageToUtf8(const std::string& bytes) {
  std::string out;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8Length(data + i, data + bytes.size());
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

std::string pathBeside(const std::string& file, const std::string& name) {
  std::size_t slash = file.rfind('/');
  if (name.empty() || name[0] == '/' || slash == std::string::npos) return name;
  return file.substr(0, slash + 1) + name;
}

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
