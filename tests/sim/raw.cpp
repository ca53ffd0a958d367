// Raw socket clients of the simulated units' tests.
#include "raw.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/system.h"

namespace qvx::simtest {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and stops at 0, so the readers below never wait a negative
// time and take 0 as time is up.
int msLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Endpoint at(const char* ip, std::uint16_t port) {
  Endpoint e;
  Endpoint::parse(ip, &e);
  e.port = port;
  return e;
}

Endpoint broadcastEndpoint() { return Endpoint::of(255, 255, 255, 255, sim::ports::kConfig); }

Bytes query(std::uint8_t code) { return Bytes{0, 0, 0, code}; }

// ---- Tcp ----

Tcp::~Tcp() { close(); }

// Resetting the handle makes a second close, such as the destructor's, do nothing. Without it a
// handle number the system had already reused could be closed.
void Tcp::close() {
  if (sock_ != net::kInvalidSocket) {
    net::closeSocket(sock_);
    sock_ = net::kInvalidSocket;
  }
}

// Drops an earlier connection first, so one object can connect again and again. After a non-zero
// result open() is false.
int Tcp::connect(const Endpoint& to, int timeoutMs) {
  close();
  sock_ = net::openTcp();
  if (sock_ == net::kInvalidSocket) return net::lastError();
  const int rc = net::connectBounded(sock_, net::makeAddress(to.ip, to.port), timeoutMs);
  if (rc != 0) close();
  return rc;
}

bool Tcp::send(const Bytes& b) {
  if (!open()) return false;
  return net::sendBytes(sock_, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size());
}

// Timeout, close by the peer and receive error all end the loop alike, so the caller tells them
// apart only by the length of the result.
Bytes Tcp::read(std::size_t n, int timeoutMs) {
  Bytes out;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::uint8_t buf[4096];
  while (open() && out.size() < n) {
    const int left = msLeft(deadline);
    if (left == 0) break;
    // The wait takes seconds and microseconds: 1500 ms becomes 1 and 500000.
    if (net::waitReadable(sock_, left / 1000, (left % 1000) * 1000) != 1) break;
    // Never asks for more than is still missing, so later bytes stay in the socket for the next
    // read. For n = 5000 the requests are at most 4096 and then the rest.
    const std::size_t want = std::min(sizeof buf, n - out.size());
    const int got = net::receiveBytes(sock_, buf, static_cast<int>(want));
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

// Each receive starts a new quiet period, but the total deadline cuts it short: with 100 and 3000,
// a wait that begins after 2950 ms lasts at most 50.
Bytes Tcp::readQuiet(int quietMs, int totalMs) {
  Bytes out;
  const auto deadline = Clock::now() + std::chrono::milliseconds(totalMs);
  std::uint8_t buf[4096];
  while (open()) {
    const int left = std::min(quietMs, msLeft(deadline));
    if (left == 0) break;
    if (net::waitReadable(sock_, left / 1000, (left % 1000) * 1000) != 1) break;
    const int got = net::receiveBytes(sock_, buf, sizeof buf);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

// Searches all the bytes so far on each pass, so a text split over two receives is still found.
// The result may run on past the text.
std::string Tcp::readUntil(const std::string& text, int timeoutMs) {
  std::string out;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::uint8_t buf[4096];
  while (open() && out.find(text) == std::string::npos) {
    const int left = msLeft(deadline);
    if (left == 0) break;
    if (net::waitReadable(sock_, left / 1000, (left % 1000) * 1000) != 1) break;
    const int got = net::receiveBytes(sock_, buf, sizeof buf);
    if (got <= 0) break;
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(got));
  }
  return out;
}

Bytes Tcp::readOnce(int timeoutMs) {
  std::uint8_t buf[4096];
  if (!open() || net::waitReadable(sock_, timeoutMs / 1000, (timeoutMs % 1000) * 1000) != 1) {
    return {};
  }
  const int got = net::receiveBytes(sock_, buf, sizeof buf);
  if (got <= 0) return {};
  return Bytes(buf, buf + got);
}

// Pending data is thrown away on the way to the close. A receive error, such as a reset, counts as
// closed too; a Tcp that was not open gives false.
bool Tcp::closedByPeer(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::uint8_t buf[256];
  while (open()) {
    const int left = msLeft(deadline);
    if (left == 0) return false;
    if (net::waitReadable(sock_, left / 1000, (left % 1000) * 1000) != 1) return false;
    const int got = net::receiveBytes(sock_, buf, sizeof buf);
    if (got <= 0) return true;
  }
  return false;
}

// ---- Udp ----

Udp::Udp(bool broadcast) {
  sock_ = net::openUdp();
  // The system refuses to send to a broadcast address unless the socket has this option.
  if (broadcast) net::setBroadcast(sock_, 1);
}

Udp::~Udp() {
  if (sock_ != net::kInvalidSocket) net::closeSocket(sock_);
}

bool Udp::sendTo(const Endpoint& to, const Bytes& b) {
  return net::sendTo(sock_, b.data(), static_cast<int>(b.size()), net::makeAddress(to.ip, to.port)) ==
         static_cast<int>(b.size());
}

bool Udp::receive(Reply* out, int timeoutMs) {
  if (net::waitReadable(sock_, timeoutMs / 1000, (timeoutMs % 1000) * 1000) != 1) return false;
  std::uint8_t buf[65536];
  net::Address from{};
  const int n = net::receiveFrom(sock_, buf, sizeof buf, &from);
  // Only a negative count is a failure, since an empty datagram is valid and gives 0. On failure
  // *out keeps its old contents.
  if (n < 0) return false;
  out->data.assign(buf, buf + n);
  std::memcpy(out->from.ip, from.ip, 4);
  out->from.port = net::portOf(from);
  return true;
}

// Every datagram restarts the quiet wait, so the cap of 10000 is what ends the loop when a sender
// never pauses.
std::vector<Reply> Udp::collect(int quietMs) {
  std::vector<Reply> out;
  Reply r;
  while (out.size() < 10000 && receive(&r, quietMs)) out.push_back(r);
  return out;
}

}  // namespace qvx::simtest
