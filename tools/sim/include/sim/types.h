// Basic types shared by the simulated units' interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvx::sim {

using Bytes = std::vector<std::uint8_t>;

// An IPv4 address with a port (host order).
struct Endpoint {
  std::uint8_t ip[4] = {0, 0, 0, 0};
  std::uint16_t port = 0;

  static Endpoint of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                     std::uint16_t port = 0);
  // "a.b.c.d" or "a.b.c.d:port"; false when the text is neither.
  static bool parse(const std::string& text, Endpoint* out);
  Endpoint withPort(std::uint16_t p) const;
  bool isZero() const { return ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0; }
  bool sameIp(const Endpoint& o) const;
  std::string ipText() const;  // "127.0.0.10"
  std::string text() const;    // "127.0.0.10:30718"
};
bool operator==(const Endpoint& a, const Endpoint& b);
inline bool operator!=(const Endpoint& a, const Endpoint& b) { return !(a == b); }

// The services of one unit. Config is the UDP configuration port 30718;
// PinRecord is the TCP side of the same port (the pin-record write).
enum class Service { Config, PinRecord, PinService, Console, Data };
inline constexpr int kServiceCount = 5;
const char* serviceName(Service s);  // "config", "pinrecord", "pins", "console", "data"
bool parseService(const std::string& name, Service* out);

namespace ports {
inline constexpr std::uint16_t kConfig = 30718;
inline constexpr std::uint16_t kPinService = 30704;
inline constexpr std::uint16_t kConsole = 9999;
inline constexpr std::uint16_t kData = 10001;
inline constexpr std::uint16_t kDataIdentified = 10003;  // units identified during search
}  // namespace ports

// "00 00 00 f6" (lower-case, blank-separated).
std::string hex(const Bytes& b);
std::string hex(const std::uint8_t* data, std::size_t n);

}  // namespace qvx::sim
