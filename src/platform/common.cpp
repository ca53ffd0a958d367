// Platform code that is the same on every system.
#include <cstdio>
#include <cstring>

#include "platform/net.h"
#include "platform/net_impl.h"
#include "platform/system.h"

namespace qvx::net {

Address makeAddress(const std::uint8_t ip[4], std::uint16_t port) {
  Address a{};
  a.family = kFamilyIPv4;
  // Port 9999 (0x270F) becomes 0x0F27, which a little-endian host stores as 27 0F, network order;
  // the cast drops the bits that int promotion keeps above 16.
  a.portBE = static_cast<std::uint16_t>((port >> 8) | (port << 8));
  std::memcpy(a.ip, ip, 4);
  return a;
}

Address makeAddress(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                    std::uint16_t port) {
  const std::uint8_t ip[4] = {a, b, c, d};
  return makeAddress(ip, port);
}

// The same byte swap undoes itself: 0x0F27 gives 0x270F again.
std::uint16_t portOf(const Address& a) {
  return static_cast<std::uint16_t>((a.portBE >> 8) | (a.portBE << 8));
}

Address withPort(const Address& a, std::uint16_t port) { return makeAddress(a.ip, port); }

void formatDotted(const std::uint8_t ip[4], char out[16]) {
  std::snprintf(out, 16, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
}

// Any non-zero value is passed on as 1.
int setBroadcast(Socket s, int on) { return impl::setOption(s, impl::Option::kBroadcast, on ? 1 : 0); }
int setReuseAddress(Socket s, int on) {
  return impl::setOption(s, impl::Option::kReuseAddress, on ? 1 : 0);
}
int setNoDelay(Socket s, int on) { return impl::setOption(s, impl::Option::kNoDelay, on ? 1 : 0); }
// Unlike the switches, ms goes through unchanged, negative values included.
int setReceiveTimeout(Socket s, int ms) {
  return impl::setOption(s, impl::Option::kReceiveTimeout, ms);
}
int setSendTimeout(Socket s, int ms) { return impl::setOption(s, impl::Option::kSendTimeout, ms); }

}  // namespace qvx::net

namespace qvx::sys {

// The texts are literals, so callers free nothing; an unlisted code, 0 included, gives nullptr.
const char* winsockErrorName(int code) {
  switch (code) {
// Each table row becomes one case; two rows with the same number would not compile.
#define QVX_WINSOCK_TEXT(name, number, text) \
  case net::name:                            \
    return text;
    QVX_WINSOCK_ERRORS(QVX_WINSOCK_TEXT)
#undef QVX_WINSOCK_TEXT
    default: return nullptr;
  }
}

}  // namespace qvx::sys
