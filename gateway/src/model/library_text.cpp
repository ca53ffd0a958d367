#include "model/library_text.h"

#include <cstddef>

#include "model/error_text.h"
#include "os/system.h"
#include "os/text.h"

namespace gw {
namespace {

// Whether the code page 932 bytes can be the UTF-8 text: the same ASCII
// characters in the same places, and a double-byte character (a lead and a
// trail byte) for each other character. Every character of the library's
// own texts is ASCII or double-byte in code page 932.
bool sameShape(const std::string& cp932, const std::string& utf8) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < cp932.size() && j < utf8.size()) {
    auto b = static_cast<unsigned char>(cp932[i]);
    auto u = static_cast<unsigned char>(utf8[j]);
    if (u < 0x80) {
      if (b != u) return false;
      ++i;
      ++j;
      continue;
    }
    if (!os::cp932LeadByte(b) || i + 1 >= cp932.size() ||
        !os::cp932TrailByte(static_cast<unsigned char>(cp932[i + 1]))) {
      return false;
    }
    i += 2;
    ++j;
    while (j < utf8.size() && (static_cast<unsigned char>(utf8[j]) & 0xc0) == 0x80) ++j;
  }
  return i == cp932.size() && j == utf8.size();
}

bool ascii(const std::string& bytes) {
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string libraryTextToUtf8(int code, const std::string& bytes) {
  if (ascii(bytes)) return bytes;
  if (code >= 10000) return os::systemCodePageToUtf8(bytes);
  const ListedError* listed = listedError(code);
  if (listed && *listed->original != '\0' && sameShape(bytes, listed->original)) {
    return listed->original;
  }
  return os::cp932ToUtf8(bytes);
}

}  // namespace gw
