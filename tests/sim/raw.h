// Raw socket clients for the simulated units' own tests: they speak to the
// units byte by byte, never through the library.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net.h"
#include "sim/sim.h"
#include "test_support.h"

namespace qvx::simtest {

using sim::Bytes;
using sim::Endpoint;

// Broadcasting tests first make sure no broadcast can leave the machine.
#define SIM_REQUIRE_PRIVATE_NAMESPACE() QVX_REQUIRE_PRIVATE_NAMESPACE()

// One TCP connection, closed on destruction.
class Tcp {
 public:
  Tcp() = default;
  explicit Tcp(const Endpoint& to, int timeoutMs = 1000) { connect(to, timeoutMs); }
  ~Tcp();
  Tcp(const Tcp&) = delete;
  Tcp& operator=(const Tcp&) = delete;

  // 0 when connected, else the Winsock error number (10061 refused).
  int connect(const Endpoint& to, int timeoutMs = 1000);
  bool open() const { return sock_ != net::kInvalidSocket; }
  bool send(const Bytes& b);
  bool send(const std::string& s) { return send(Bytes(s.begin(), s.end())); }
  // Exactly n bytes within timeoutMs (fewer when the time ran out or the peer closed).
  Bytes read(std::size_t n, int timeoutMs = 1000);
  // Everything that arrives until quietMs pass without a byte (or total ms).
  Bytes readQuiet(int quietMs, int totalMs = 3000);
  // Reads until text is seen; all bytes read.
  std::string readUntil(const std::string& text, int timeoutMs = 2000);
  // One receive: the bytes of the first segment that arrives.
  Bytes readOnce(int timeoutMs = 1000);
  // True when the peer closed the connection within timeoutMs.
  bool closedByPeer(int timeoutMs = 1000);
  void close();

 private:
  net::Socket sock_ = net::kInvalidSocket;
};

struct Reply {
  Bytes data;
  Endpoint from;
};

class Udp {
 public:
  explicit Udp(bool broadcast = false);
  ~Udp();
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  bool sendTo(const Endpoint& to, const Bytes& b);
  // Every datagram that arrives until quietMs pass without one.
  std::vector<Reply> collect(int quietMs);
  // The first datagram within timeoutMs; false when none came.
  bool receive(Reply* out, int timeoutMs);

 private:
  net::Socket sock_ = net::kInvalidSocket;
};

using test::SocketLayer;

Endpoint at(const char* ip, std::uint16_t port);
Endpoint broadcastEndpoint();  // 255.255.255.255:30718
Bytes query(std::uint8_t code);  // 00 00 00 code

}  // namespace qvx::simtest
