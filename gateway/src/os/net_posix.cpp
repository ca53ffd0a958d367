// POSIX side of the servers' socket calls (os/net.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "os/net.h"
#include "os/system.h"

namespace gw::net {

const Socket kNoSocket = -1;

namespace {

IoResult failure() {
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {Io::WouldBlock, 0};
  return {Io::Failed, 0};
}

}  // namespace

Socket listenTcp(const std::string& address, int port, std::string* error) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    if (error) *error = "not an IPv4 address";
    return kNoSocket;
  }
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    if (error) *error = os::errnoText(errno);
    return kNoSocket;
  }
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, SOMAXCONN) != 0) {
    if (error) *error = os::errnoText(errno);
    ::close(s);
    return kNoSocket;
  }
  return s;
}

Accepted accept(Socket listener, Socket* out, std::uint32_t* peer, int* peerPort) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int s = ::accept4(listener, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (s < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      return Accepted::None;
    }
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      return Accepted::OutOfDescriptors;
    }
    return Accepted::Failed;
  }
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *out = s;
  *peer = ntohl(a.sin_addr.s_addr);
  *peerPort = ntohs(a.sin_port);
  return Accepted::Connection;
}

IoResult recv(Socket s, char* buffer, std::size_t size) {
  ssize_t n = ::recv(s, buffer, size, 0);
  if (n > 0) return {Io::Done, static_cast<std::size_t>(n)};
  if (n == 0) return {Io::Closed, 0};
  return failure();
}

IoResult send(Socket s, const Slice* slices, std::size_t count) {
  iovec v[kMaxSlices];
  if (count > kMaxSlices) count = kMaxSlices;
  for (std::size_t i = 0; i < count; ++i) v[i] = {const_cast<char*>(slices[i].data), slices[i].size};
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = count;
  ssize_t n = ::sendmsg(s, &m, MSG_NOSIGNAL);
  if (n >= 0) return {n > 0 ? Io::Done : Io::WouldBlock, static_cast<std::size_t>(n)};
  return failure();
}

bool setBlocking(Socket s, bool blocking) {
  int flags = ::fcntl(s, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return ::fcntl(s, F_SETFL, flags) == 0;
}

bool fitsSelect(Socket s) { return s >= 0 && s < FD_SETSIZE; }

void shutdownWrite(Socket s) { ::shutdown(s, SHUT_WR); }

void shutdownBoth(Socket s) { ::shutdown(s, SHUT_RDWR); }

void close(Socket s) {
  if (s >= 0) ::close(s);
}

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

int descriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int>(r.rlim_cur);
}

std::string addressText(std::uint32_t hostOrder) {
  in_addr a{};
  a.s_addr = htonl(hostOrder);
  char t[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, t, sizeof t);
  return t;
}

bool isNumericHost(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

std::string lookUp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (found) freeaddrinfo(found);
  if (rc == 0) return "";
  return rc == EAI_SYSTEM ? os::errnoText(errno) : gai_strerror(rc);
}

std::string lastErrorText() { return os::errnoText(errno); }

struct PollSet::Entries {
  std::vector<pollfd> fds;
};

PollSet::PollSet() : e_(new Entries) {}
PollSet::~PollSet() = default;

void PollSet::clear() { e_->fds.clear(); }

std::size_t PollSet::add(Socket s, bool read, bool write) {
  short events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
  e_->fds.push_back({s, events, 0});
  return e_->fds.size() - 1;
}

bool PollSet::wait(int timeoutMs) {
  int n = ::poll(e_->fds.data(), e_->fds.size(), timeoutMs);
  if (n < 0) {
    for (pollfd& p : e_->fds) p.revents = 0;
    return errno == EINTR;
  }
  return true;
}

bool PollSet::readable(std::size_t i) const {
  return (e_->fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool PollSet::writable(std::size_t i) const {
  return (e_->fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

Waker::Waker() {
  int p[2];
  if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
    read_ = p[0];
    write_ = p[1];
  }
}

Waker::~Waker() {
  close(read_);
  close(write_);
}

bool Waker::ok() const { return read_ != kNoSocket; }
Socket Waker::socket() const { return read_; }

void Waker::wake() {
  char c = 1;
  ssize_t ignored = ::write(write_, &c, 1);  // a full pipe wakes the loop as well
  (void)ignored;
}

void Waker::drain() {
  char buf[256];
  while (::read(read_, buf, sizeof buf) > 0) {
  }
}

}  // namespace gw::net
