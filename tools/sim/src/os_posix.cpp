// Listening, accepting, polling, datagram destinations (IP_PKTINFO), the
// descriptor limit and the raw socket on POSIX.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/epoll.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <cstring>
#include <mutex>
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

// The epoll set mirrors the entries of the last wait: a socket is added
// when it first appears, changed when its events change and removed when it
// is no longer asked for. A closed descriptor leaves the set by itself;
// forget() drops what is remembered of it, so that a new socket with the
// same number is added again.
struct Poller::State {
  int epoll = -1;
  std::vector<short> registered;        // by descriptor: events + 1, 0 when not in the set
  std::vector<std::uint32_t> seen;      // by descriptor: generation of the last wait it was in
  std::vector<std::size_t> index;       // by descriptor: its entry in this wait
  std::vector<int> members;             // descriptors in the set
  std::vector<char> member;             // by descriptor: in members
  std::vector<epoll_event> events;
  std::uint32_t generation = 0;
  std::mutex forgetLock;
  std::vector<int> forgotten;
};

Poller::Poller() : state_(new State) { state_->epoll = epoll_create1(EPOLL_CLOEXEC); }

Poller::~Poller() {
  if (state_->epoll >= 0) close(state_->epoll);
  delete state_;
}

void Poller::forget(net::Socket s) {
  std::lock_guard<std::mutex> l(state_->forgetLock);
  state_->forgotten.push_back(static_cast<int>(s));
}

namespace {

std::uint32_t epollEvents(short events) {
  return ((events & kPollIn) ? EPOLLIN : 0u) | ((events & kPollOut) ? EPOLLOUT : 0u);
}

}  // namespace

int Poller::wait(PollEntry* entries, std::size_t count, std::int64_t timeoutUs) {
  State& st = *state_;
  if (st.epoll < 0) return -1;
  {
    std::lock_guard<std::mutex> l(st.forgetLock);
    for (int fd : st.forgotten) {
      if (fd >= 0 && static_cast<std::size_t>(fd) < st.registered.size()) st.registered[fd] = 0;
    }
    st.forgotten.clear();
  }
  const std::uint32_t gen = ++st.generation;
  for (std::size_t i = 0; i < count; ++i) {
    entries[i].revents = 0;
    const int fd = static_cast<int>(entries[i].socket);
    if (fd < 0) continue;
    const auto at = static_cast<std::size_t>(fd);
    if (at >= st.registered.size()) {
      st.registered.resize(at + 1, 0);
      st.seen.resize(at + 1, 0);
      st.index.resize(at + 1, 0);
      st.member.resize(at + 1, 0);
    }
    st.index[at] = i;
    st.seen[at] = gen;
    const short want = static_cast<short>(entries[i].events + 1);
    if (st.registered[at] == want) continue;
    epoll_event ev{};
    ev.events = epollEvents(entries[i].events);
    ev.data.fd = fd;
    if (st.registered[at] == 0) {
      if (epoll_ctl(st.epoll, EPOLL_CTL_ADD, fd, &ev) != 0 &&
          !(errno == EEXIST && epoll_ctl(st.epoll, EPOLL_CTL_MOD, fd, &ev) == 0)) {
        continue;
      }
      if (!st.member[at]) {
        st.member[at] = 1;
        st.members.push_back(fd);
      }
    } else if (epoll_ctl(st.epoll, EPOLL_CTL_MOD, fd, &ev) != 0) {
      continue;
    }
    st.registered[at] = want;
  }
  // Descriptors no longer asked for leave the set.
  std::size_t kept = 0;
  for (int fd : st.members) {
    const auto at = static_cast<std::size_t>(fd);
    if (st.registered[at] != 0 && st.seen[at] != gen) {
      epoll_ctl(st.epoll, EPOLL_CTL_DEL, fd, nullptr);
      st.registered[at] = 0;
    }
    if (st.registered[at] == 0) {  // removed, or forgotten: it left the set when it closed
      st.member[at] = 0;
      continue;
    }
    st.members[kept++] = fd;
  }
  st.members.resize(kept);

  st.events.resize(count > 0 ? count : 1);
  timespec wait{};
  if (timeoutUs >= 0) {
    wait.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
    wait.tv_nsec = static_cast<long>(timeoutUs % 1000000) * 1000L;
  }
  int n = epoll_pwait2(st.epoll, st.events.data(), static_cast<int>(st.events.size()),
                       timeoutUs < 0 ? nullptr : &wait, nullptr);
  if (n < 0 && errno == ENOSYS) {
    // Kernels before 5.11: milliseconds, rounded up.
    n = epoll_wait(st.epoll, st.events.data(), static_cast<int>(st.events.size()),
                   timeoutUs < 0 ? -1 : static_cast<int>((timeoutUs + 999) / 1000));
  }
  if (n <= 0) return n;
  int ready = 0;
  for (int k = 0; k < n; ++k) {
    const auto at = static_cast<std::size_t>(st.events[k].data.fd);
    if (at >= st.seen.size() || st.seen[at] != gen) continue;
    const std::uint32_t r = st.events[k].events;
    PollEntry& e = entries[st.index[at]];
    e.revents = static_cast<short>(((r & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) ? kPollIn : 0) |
                                   ((r & EPOLLOUT) ? kPollOut : 0) |
                                   ((r & EPOLLERR) ? kPollError : 0));
    if (e.revents) ++ready;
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
