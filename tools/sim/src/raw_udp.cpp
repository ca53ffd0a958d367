// Datagrams with a source address of our choosing, through a raw socket that
// carries its own IPv4 header. Used where binding a UDP socket to a loopback
// address other than 127.0.0.1 does not hold (Wine binds such sockets to
// 0.0.0.0, so answers would leave from 127.0.0.1).
#include <cstring>
#include <vector>

#include "os.h"

namespace qvx::sim::os {

namespace {

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>((p[i] << 8) | p[i + 1]);
  if (n & 1) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

int sendUdpFrom(net::Socket raw, const std::uint8_t source[4], std::uint16_t sourcePort,
                const net::Address& to, const void* data, int length) {
  if (length < 0 || length > 65507) return -1;
  net::Address dst = to;
  // A broadcast sent without a local address arrives "from 0.0.0.0"; its
  // sender listens on the loopback address.
  if (dst.ip[0] == 0 && dst.ip[1] == 0 && dst.ip[2] == 0 && dst.ip[3] == 0) {
    dst.ip[0] = 127;
    dst.ip[3] = 1;
  }
  const std::size_t total = 28 + static_cast<std::size_t>(length);
  std::vector<std::uint8_t> p(total, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;  // TTL
  p[9] = 17;  // UDP
  std::memcpy(&p[12], source, 4);
  std::memcpy(&p[16], dst.ip, 4);
  const std::uint16_t ipSum = checksum(p.data(), 20);
  p[10] = static_cast<std::uint8_t>(ipSum >> 8);
  p[11] = static_cast<std::uint8_t>(ipSum);
  const std::uint16_t dstPort = net::portOf(dst);
  const std::size_t udpLength = 8 + static_cast<std::size_t>(length);
  p[20] = static_cast<std::uint8_t>(sourcePort >> 8);
  p[21] = static_cast<std::uint8_t>(sourcePort);
  p[22] = static_cast<std::uint8_t>(dstPort >> 8);
  p[23] = static_cast<std::uint8_t>(dstPort);
  p[24] = static_cast<std::uint8_t>(udpLength >> 8);
  p[25] = static_cast<std::uint8_t>(udpLength);
  // UDP checksum 0: none, allowed over IPv4.
  if (length > 0) std::memcpy(&p[28], data, static_cast<std::size_t>(length));
  const int n = net::sendTo(raw, p.data(), static_cast<int>(total), dst);
  return n < 0 ? -1 : n - 28;
}

}  // namespace qvx::sim::os
