// Small text rules the configuration's tables share: unit names, IPv4
// addresses, MAC addresses.
#include <cctype>

#include "config/reader.h"

namespace gw {

bool validUnitName(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (unsigned char c : text) {
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool parseIpv4(const std::string& text, std::uint32_t* out) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    int octet = 0;
    int digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      octet = octet * 10 + (text[i] - '0');
      if (++digits > 3 || octet > 255) return false;
      ++i;
    }
    value = value << 8 | static_cast<std::uint32_t>(octet);
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  *out = value;
  return true;
}

bool parseMac(const std::string& text, std::uint8_t out[6]) {
  std::string hex;
  for (char c : text) {
    if (c == ':' || c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    hex += c;
  }
  if (hex.size() != 12) return false;
  // Separators, when used, must stand between every pair.
  if (hex.size() != text.size() && text.size() != 17) return false;
  for (int i = 0; i < 6; ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(static_cast<std::size_t>(i) * 2, 2),
                                                 nullptr, 16));
  }
  return true;
}

}  // namespace gw
