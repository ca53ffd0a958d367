#include "model/identity_text.h"

#include <cstdio>

namespace gw {

std::string macText(const std::uint8_t mac[6]) {
  char t[18];
  std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return t;
}

std::string macHex(const std::uint8_t mac[6]) {
  char t[13];
  std::snprintf(t, sizeof t, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  return t;
}

std::string firmwareText(int version) {
  return std::to_string(version / 100) + "." + std::to_string(version / 10 % 10);
}

}  // namespace gw
