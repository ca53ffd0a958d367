// Listening, accepting, polling, datagram destinations (IP_PKTINFO), the
// descriptor limit and the raw socket on POSIX.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <cstring>
#include <vector>

#include "os.h"

namespace qvx::sim::os {

int listenOn(net::Socket s, int backlog) { return listen(static_cast<int>(s), backlog) == 0 ? 0 : -1; }

net::Socket acceptFrom(net::Socket s, net::Address* peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  const int f = accept4(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  if (f < 0) return net::kInvalidSocket;
  if (peer) {
    peer->family = net::kFamilyIPv4;
    peer->portBE = sa.sin_port;
    std::memcpy(peer->ip, &sa.sin_addr, 4);
    std::memset(peer->zero, 0, sizeof peer->zero);
  }
  return static_cast<net::Socket>(f);
}

int lastError() { return errno; }

int pollSockets(PollEntry* entries, std::size_t count, std::int64_t timeoutUs) {
  thread_local std::vector<pollfd> fds;
  fds.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    fds[i].fd = static_cast<int>(entries[i].socket);
    fds[i].events = static_cast<short>(((entries[i].events & kPollIn) ? POLLIN : 0) |
                                       ((entries[i].events & kPollOut) ? POLLOUT : 0));
    fds[i].revents = 0;
  }
  timespec wait{};
  if (timeoutUs >= 0) {
    wait.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
    wait.tv_nsec = static_cast<long>(timeoutUs % 1000000) * 1000L;
  }
  const int ready = ppoll(fds.data(), count, timeoutUs < 0 ? nullptr : &wait, nullptr);
  for (std::size_t i = 0; i < count; ++i) {
    const short r = ready > 0 ? fds[i].revents : 0;
    entries[i].revents = static_cast<short>(((r & (POLLIN | POLLHUP)) ? kPollIn : 0) |
                                            ((r & POLLOUT) ? kPollOut : 0) |
                                            ((r & (POLLERR | POLLNVAL)) ? kPollError : 0));
  }
  return ready;
}

bool enableDestinationInfo(net::Socket s) {
  const int on = 1;
  return setsockopt(static_cast<int>(s), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
}

int receiveWithDestination(net::Socket s, void* buffer, int length, net::Address* from,
                           std::uint8_t destination[4], bool* known) {
  *known = false;
  sockaddr_in sa{};
  iovec iov{buffer, static_cast<size_t>(length)};
  alignas(cmsghdr) unsigned char control[256];
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(static_cast<int>(s), &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if (from) {
    from->family = net::kFamilyIPv4;
    from->portBE = sa.sin_port;
    std::memcpy(from->ip, &sa.sin_addr, 4);
    std::memset(from->zero, 0, sizeof from->zero);
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      std::memcpy(destination, &info.ipi_addr, 4);
      *known = true;
    }
  }
  return static_cast<int>(n);
}

void raiseDescriptorLimit(std::size_t wanted) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < wanted) {
    rlim_t target = static_cast<rlim_t>(wanted);
    if (lim.rlim_max != RLIM_INFINITY && target > lim.rlim_max) target = lim.rlim_max;
    lim.rlim_cur = target;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

net::Socket openRawSender() {
  const int f = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (f < 0) return net::kInvalidSocket;
  const int on = 1;
  setsockopt(f, IPPROTO_IP, IP_HDRINCL, &on, sizeof on);
  return static_cast<net::Socket>(f);
}

}  // namespace qvx::sim::os
