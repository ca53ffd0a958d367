// The system services that servers need beyond src/platform, kept out of the
// library that applications load: listening and accepting TCP connections,
// readiness of many sockets at once, the destination address of a received
// datagram (to tell a broadcast from a unicast to an address no unit has), the
// process's descriptor limit and a raw socket. The simulated units use them,
// and so do the test peers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/net.h"

namespace qvx::sim::os {

// 0, or -1 with the system's error number in lastError().
int listenOn(net::Socket s, int backlog);
// The next waiting connection, in blocking mode; kInvalidSocket when there
// is none (a non-blocking listener) or on failure.
net::Socket acceptFrom(net::Socket s, net::Address* peer);
// The system's error number of the calling thread (errno, WSAGetLastError).
int lastError();

enum PollFlags : short { kPollIn = 1, kPollOut = 2, kPollError = 4 };
struct PollEntry {
  net::Socket socket;
  short events;
  short revents;
};
// Readiness of many sockets, asked for again and again by one thread (a
// server's loop): epoll on Linux, so that a wait costs what is ready rather
// than what is watched; WSAPoll on Windows.
class Poller {
 public:
  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  // Waits until one of the entries is ready (their revents set) or timeoutUs
  // passes (< 0: no limit; where the system counts in milliseconds, rounded
  // up). The number of ready entries, 0 when the time ran out, -1 on failure.
  int wait(PollEntry* entries, std::size_t count, std::int64_t timeoutUs);
  // Called before s is closed (from any thread): a socket that later gets the
  // same number is watched afresh.
  void forget(net::Socket s);

 private:
  struct State;
  State* state_;
};

// Asks the system to report each datagram's destination on s.
bool enableDestinationInfo(net::Socket s);

// receiveFrom that also gives the datagram's destination address; *known is
// false when the system did not report it. Bytes, or -1 (net::lastError()).
int receiveWithDestination(net::Socket s, void* buffer, int length, net::Address* from,
                           std::uint8_t destination[4], bool* known);

// Raises the soft limit of open descriptors to at least wanted (up to the
// hard limit). No-op where there is no such limit.
void raiseDescriptorLimit(std::size_t wanted);

// A raw IPv4 socket for sending datagrams with a source address of our
// choosing (IP_HDRINCL); kInvalidSocket when the system refuses one.
net::Socket openRawSender();
// Sends data as one UDP datagram from source:sourcePort to `to` over the raw
// socket. Bytes of payload sent, or -1.
int sendUdpFrom(net::Socket raw, const std::uint8_t source[4], std::uint16_t sourcePort,
                const net::Address& to, const void* data, int length);

}  // namespace qvx::sim::os
