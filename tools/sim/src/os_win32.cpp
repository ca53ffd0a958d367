// Listening, accepting, polling (WSAPoll), datagram destinations (IP_PKTINFO
// through WSARecvMsg) and the raw socket on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "os.h"

namespace qvx::sim::os {
namespace {

// The pointer to WSARecvMsg is asked of the socket itself through WSAIoctl, because the function
// is an extension that Winsock hands out at run time. Null when the query fails, on which
// receiveWithDestination falls back to a plain recvfrom.
LPFN_WSARECVMSG recvMsgOf(SOCKET s) {
  GUID id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG fn = nullptr;
  DWORD got = 0;
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &got,
               nullptr, nullptr) != 0) {
    return nullptr;
  }
  return fn;
}

}  // namespace

int listenOn(net::Socket s, int backlog) {
  return listen(static_cast<SOCKET>(s), backlog) == 0 ? 0 : -1;
}

// The peer's port is copied as it stands, in network byte order, and peer may be null when the
// caller does not want the address.
net::Socket acceptFrom(net::Socket s, net::Address* peer) {
  sockaddr_in sa{};
  int len = sizeof sa;
  const SOCKET c = accept(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&sa), &len);
  if (c == INVALID_SOCKET) return net::kInvalidSocket;
  // A socket accepted from a non-blocking listener is non-blocking too.
  u_long blocking = 0;
  ioctlsocket(c, FIONBIO, &blocking);
  if (peer) {
    peer->family = net::kFamilyIPv4;
    peer->portBE = sa.sin_port;
    std::memcpy(peer->ip, &sa.sin_addr, 4);
    std::memset(peer->zero, 0, sizeof peer->zero);
  }
  return static_cast<net::Socket>(c);
}

int lastError() { return WSAGetLastError(); }

// Only a buffer kept between waits to save allocations. WSAPoll takes the whole list on each call,
// so nothing is remembered about a socket and forget() has nothing to drop.
struct Poller::State {
  std::vector<WSAPOLLFD> fds;
};

Poller::Poller() : state_(new State) {}
Poller::~Poller() { delete state_; }
void Poller::forget(net::Socket) {}

// fds[i] always stands for entries[i], so results are copied back by index with no lookup by
// socket.
int Poller::wait(PollEntry* entries, std::size_t count, std::int64_t timeoutUs) {
  std::vector<WSAPOLLFD>& fds = state_->fds;
  fds.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    fds[i].fd = static_cast<SOCKET>(entries[i].socket);
    fds[i].events = static_cast<short>(((entries[i].events & kPollIn) ? POLLRDNORM : 0) |
                                       ((entries[i].events & kPollOut) ? POLLWRNORM : 0));
    fds[i].revents = 0;
  }
  // Rounded up so that a short wait does not become 0 and turn the caller's loop into a busy one:
  // 1 us gives 1 ms, 1500 us gives 2 ms, and 0 stays 0, a poll that returns at once.
  const INT timeoutMs = timeoutUs < 0 ? -1 : static_cast<INT>((timeoutUs + 999) / 1000);
  const int ready = WSAPoll(fds.data(), static_cast<ULONG>(count), timeoutMs);
  for (std::size_t i = 0; i < count; ++i) {
    // After a timeout or a failure each entry's revents is cleared, so no result of an earlier
    // wait is left behind. A hang-up counts as readable, because the end of the stream is found by
    // reading; an invalid socket counts as an error.
    const short r = ready > 0 ? fds[i].revents : 0;
    entries[i].revents = static_cast<short>(((r & (POLLRDNORM | POLLHUP)) ? kPollIn : 0) |
                                            ((r & POLLWRNORM) ? kPollOut : 0) |
                                            ((r & (POLLERR | POLLNVAL)) ? kPollError : 0));
  }
  return ready == SOCKET_ERROR ? -1 : ready;
}

bool enableDestinationInfo(net::Socket s) {
  const DWORD on = 1;
  return setsockopt(static_cast<SOCKET>(s), IPPROTO_IP, IP_PKTINFO,
                    reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

int receiveWithDestination(net::Socket s, void* buffer, int length, net::Address* from,
                           std::uint8_t destination[4], bool* known) {
  *known = false;
  const SOCKET h = static_cast<SOCKET>(s);
  sockaddr_in sa{};
  LPFN_WSARECVMSG recvMsg = recvMsgOf(h);
  // Without WSARecvMsg the datagram is still received, but *known stays false and destination is
  // left untouched.
  if (recvMsg == nullptr) {
    int len = sizeof sa;
    const int n = recvfrom(h, static_cast<char*>(buffer), length, 0,
                           reinterpret_cast<sockaddr*>(&sa), &len);
    if (n == SOCKET_ERROR) return -1;
    if (from) {
      from->family = net::kFamilyIPv4;
      from->portBE = sa.sin_port;
      std::memcpy(from->ip, &sa.sin_addr, 4);
      std::memset(from->zero, 0, sizeof from->zero);
    }
    return n;
  }
  char control[256];
  WSABUF data{static_cast<ULONG>(length), static_cast<char*>(buffer)};
  WSAMSG msg{};
  msg.name = reinterpret_cast<sockaddr*>(&sa);
  msg.namelen = sizeof sa;
  msg.lpBuffers = &data;
  msg.dwBufferCount = 1;
  // The system writes the datagram's destination here, beside the payload, once
  // enableDestinationInfo has been called on the socket.
  msg.Control.buf = control;
  msg.Control.len = sizeof control;
  DWORD got = 0;
  if (recvMsg(h, &msg, &got, nullptr, nullptr) != 0) return -1;
  if (from) {
    from->family = net::kFamilyIPv4;
    from->portBE = sa.sin_port;
    std::memcpy(from->ip, &sa.sin_addr, 4);
    std::memset(from->zero, 0, sizeof from->zero);
  }
  // The control buffer may hold several messages; only IP_PKTINFO carries the destination. If it
  // is absent, *known keeps the false set at the start.
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      std::memcpy(destination, &info.ipi_addr, 4);
      *known = true;
    }
  }
  return static_cast<int>(got);
}

void raiseDescriptorLimit(std::size_t) {}

net::Socket openRawSender() {
  const SOCKET s = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (s == INVALID_SOCKET) return net::kInvalidSocket;
  const DWORD on = 1;
  // With IP_HDRINCL the system takes the start of each buffer as the IPv4 header, which
  // sendUdpFrom builds itself.
  setsockopt(s, IPPROTO_IP, IP_HDRINCL, reinterpret_cast<const char*>(&on), sizeof on);
  return static_cast<net::Socket>(s);
}

}  // namespace qvx::sim::os
