// Byte-level text checks shared by the log, the system's text conversions
// and the library's texts: UTF-8 sequences and code page 932's double-byte
// characters.
#pragma once

#include <cstddef>

namespace gw::os {

// Length of the UTF-8 sequence that starts at p (end: one past the text): 1
// for ASCII, 0 when it is not one (overlong forms, surrogates and values
// past U+10FFFF included).
inline std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  unsigned c = p[0];
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < n) return 0;
  unsigned v = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  return n;
}

// The first and the second byte of a double-byte character of code page 932.
inline bool cp932LeadByte(unsigned char b) {
  return (b >= 0x81 && b <= 0x9f) || (b >= 0xe0 && b <= 0xfc);
}
inline bool cp932TrailByte(unsigned char b) { return b >= 0x40 && b <= 0xfc && b != 0x7f; }

}  // namespace gw::os
