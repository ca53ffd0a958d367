// Platform code that is the same on every system.
#include <cstdio>
#include <cstring>

#include "platform/net.h"
#include "platform/system.h"

namespace qvx::net {

Address makeAddress(const std::uint8_t ip[4], std::uint16_t port) {
  Address a{};
  a.family = kFamilyIPv4;
  a.portBE = static_cast<std::uint16_t>((port >> 8) | (port << 8));
  std::memcpy(a.ip, ip, 4);
  return a;
}

Address makeAddress(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                    std::uint16_t port) {
  const std::uint8_t ip[4] = {a, b, c, d};
  return makeAddress(ip, port);
}

std::uint16_t portOf(const Address& a) {
  return static_cast<std::uint16_t>((a.portBE >> 8) | (a.portBE << 8));
}

Address withPort(const Address& a, std::uint16_t port) { return makeAddress(a.ip, port); }

void formatDotted(const std::uint8_t ip[4], char out[16]) {
  std::snprintf(out, 16, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
}

}  // namespace qvx::net

namespace qvx::sys {

const char* winsockErrorName(int code) {
  switch (code) {
    case 10004: return "Interrupted function call.";
    case 10009: return "Bad file handle.";
    case 10013: return "Permission denied.";
    case 10014: return "Bad address.";
    case 10022: return "Invalid argument.";
    case 10024: return "Too many open sockets.";
    case 10035: return "Resource temporarily unavailable.";
    case 10036: return "Operation now in progress.";
    case 10037: return "Operation already in progress.";
    case 10038: return "Socket operation on nonsocket.";
    case 10039: return "Destination address required.";
    case 10040: return "Message too long.";
    case 10041: return "Protocol wrong type for socket.";
    case 10042: return "Bad protocol option.";
    case 10043: return "Protocol not supported.";
    case 10045: return "Operation not supported.";
    case 10047: return "Address family not supported by protocol family.";
    case 10048: return "Address already in use.";
    case 10049: return "Cannot assign requested address.";
    case 10050: return "Network is down.";
    case 10051: return "Network is unreachable.";
    case 10052: return "Network dropped connection on reset.";
    case 10053: return "Software caused connection abort.";
    case 10054: return "Connection reset by peer.";
    case 10055: return "No buffer space available.";
    case 10056: return "Socket is already connected.";
    case 10057: return "Socket is not connected.";
    case 10058: return "Cannot send after socket shutdown.";
    case 10060: return "Connection timed out.";
    case 10061: return "Connection refused.";
    case 10064: return "Host is down.";
    case 10065: return "No route to host.";
    case 10093: return "Successful WSAStartup not yet performed.";
    case 11001: return "Host not found.";
    case 11002: return "Nonauthoritative host not found.";
    case 11003: return "This is a nonrecoverable error.";
    case 11004: return "Valid name, no data record of requested type.";
    default: return nullptr;
  }
}

}  // namespace qvx::sys
