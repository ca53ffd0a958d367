// Endpoints, service names and hex text.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/types.h"

namespace qvx::sim {

Endpoint Endpoint::of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                      std::uint16_t port) {
  Endpoint e;
  e.ip[0] = a;
  e.ip[1] = b;
  e.ip[2] = c;
  e.ip[3] = d;
  e.port = port;
  return e;
}

bool Endpoint::parse(const std::string& text, Endpoint* out) {
  unsigned v[4];
  unsigned port = 0;
  char tail = 0;
  int n = std::sscanf(text.c_str(), "%u.%u.%u.%u:%u%c", &v[0], &v[1], &v[2], &v[3], &port, &tail);
  if (n == 4) {
    // "a.b.c.d" alone: make sure nothing follows.
    char rest = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &rest) != 4) {
      return false;
    }
    port = 0;
  } else if (n != 5) {
    return false;
  }
  for (unsigned x : v) {
    if (x > 255) return false;
  }
  if (port > 65535) return false;
  *out = of(static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]),
            static_cast<std::uint8_t>(v[2]), static_cast<std::uint8_t>(v[3]),
            static_cast<std::uint16_t>(port));
  return true;
}

Endpoint Endpoint::withPort(std::uint16_t p) const {
  Endpoint e = *this;
  e.port = p;
  return e;
}

bool Endpoint::sameIp(const Endpoint& o) const { return std::memcmp(ip, o.ip, 4) == 0; }

std::string Endpoint::ipText() const {
  char b[16];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return b;
}

std::string Endpoint::text() const { return ipText() + ":" + std::to_string(port); }

bool operator==(const Endpoint& a, const Endpoint& b) { return a.sameIp(b) && a.port == b.port; }

const char* serviceName(Service s) {
  switch (s) {
    case Service::Config: return "config";
    case Service::PinRecord: return "pinrecord";
    case Service::PinService: return "pins";
    case Service::Console: return "console";
    case Service::Data: return "data";
  }
  return "?";
}

bool parseService(const std::string& name, Service* out) {
  for (int i = 0; i < kServiceCount; ++i) {
    const Service s = static_cast<Service>(i);
    if (name == serviceName(s)) {
      *out = s;
      return true;
    }
  }
  return false;
}

std::string hex(const std::uint8_t* data, std::size_t n) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", data[i]);
    s += b;
  }
  return s;
}

std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

}  // namespace qvx::sim
