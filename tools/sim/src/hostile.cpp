// Stray datagrams and floods for robustness tests.
#include "sim/hostile.h"

#include <chrono>

#include "platform/net.h"
#include "platform/system.h"

namespace qvx::sim::hostile {

namespace {

net::Socket openFrom(const Endpoint* from) {
  net::Socket s = net::openUdp();
  if (s == net::kInvalidSocket) return s;
  net::setBroadcast(s, 1);
  if (from) {
    net::setReuseAddress(s, 1);
    if (net::bindTo(s, net::makeAddress(from->ip, from->port)) != 0) {
      net::closeSocket(s);
      return net::kInvalidSocket;
    }
  }
  return s;
}

}  // namespace

int sendDatagrams(const Endpoint& to, const Bytes& payload, int count, int gapMs,
                  const Endpoint* from) {
  net::startup();
  net::Socket s = openFrom(from);
  int sent = 0;
  if (s != net::kInvalidSocket) {
    const net::Address dst = net::makeAddress(to.ip, to.port);
    for (int i = 0; i < count; ++i) {
      if (net::sendTo(s, payload.data(), static_cast<int>(payload.size()), dst) >= 0) ++sent;
      if (gapMs > 0 && i + 1 < count) sys::sleepMs(gapMs);
    }
    net::closeSocket(s);
  }
  net::cleanup();
  return sent;
}

Bytes junk(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  std::uint32_t x = 0x9E3779B9u ^ seed;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = static_cast<std::uint8_t>(x);
  }
  return b;
}

bool UdpFlood::start(const Endpoint& to, const Bytes& payload, int intervalMs,
                     const Endpoint* from) {
  stop();
  net::startup();
  net::Socket s = openFrom(from);
  if (s == net::kInvalidSocket) {
    net::cleanup();
    return false;
  }
  run_ = true;
  sent_ = 0;
  thread_ = std::thread([this, s, to, payload, intervalMs] {
    const net::Address dst = net::makeAddress(to.ip, to.port);
    while (run_) {
      if (net::sendTo(s, payload.data(), static_cast<int>(payload.size()), dst) >= 0) ++sent_;
      sys::sleepMs(intervalMs > 0 ? intervalMs : 1);
    }
    net::closeSocket(s);
    net::cleanup();
  });
  return true;
}

void UdpFlood::stop() {
  run_ = false;
  if (thread_.joinable()) thread_.join();
}

}  // namespace qvx::sim::hostile
