// Windows side of the servers' socket calls (os/net.h): Winsock 2. Sockets
// are made without the inherit flag, listening ones own their port
// (SO_EXCLUSIVEADDRUSE), waits use WSAPoll, and the wake-up is a connected
// pair of loopback sockets, since WSAPoll waits for sockets only.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "os/net.h"
#include "os/system.h"

namespace gw::net {

const Socket kNoSocket = INVALID_SOCKET;

namespace {

// Winsock is started once for the process and stays started: sockets are
// made from several threads and live until the process ends.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// A TCP socket that a child process does not inherit.
SOCKET tcpSocket() {
  startWinsock();
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void notInherited(SOCKET s) {
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

bool wouldBlock(int e) { return e == WSAEWOULDBLOCK || e == WSAEINTR || e == WSAEINPROGRESS; }

bool exhausted(int e) { return e == WSAEMFILE || e == WSAENOBUFS; }

IoResult failure() {
  return {wouldBlock(WSAGetLastError()) ? Io::WouldBlock : Io::Failed, 0};
}

sockaddr_in ipv4(std::uint32_t hostOrder, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(hostOrder);
  return a;
}

}  // namespace

Socket listenTcp(const std::string& address, int port, std::string* error) {
  sockaddr_in a = ipv4(0, port);
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    if (error) *error = "not an IPv4 address";
    return kNoSocket;
  }
  SOCKET s = tcpSocket();
  if (s == INVALID_SOCKET) {
    if (error) *error = lastErrorText();
    return kNoSocket;
  }
  // Without it another program could bind the same port with SO_REUSEADDR
  // and take connections meant for this one.
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  u_long nonBlocking = 1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, SOMAXCONN) != 0 ||
      ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    if (error) *error = lastErrorText();
    closesocket(s);
    return kNoSocket;
  }
  return s;
}

Accepted accept(Socket listener, Socket* out, std::uint32_t* peer, int* peerPort) {
  sockaddr_in a{};
  int len = sizeof a;
  // An accepted socket has the listening socket's non-blocking mode.
  SOCKET s = ::accept(listener, reinterpret_cast<sockaddr*>(&a), &len);
  if (s == INVALID_SOCKET) {
    int e = WSAGetLastError();
    if (wouldBlock(e) || e == WSAECONNRESET) return Accepted::None;
    if (exhausted(e)) return Accepted::OutOfDescriptors;
    return Accepted::Failed;
  }
  notInherited(s);
  BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  *out = s;
  *peer = ntohl(a.sin_addr.s_addr);
  *peerPort = ntohs(a.sin_port);
  return Accepted::Connection;
}

bool setBlocking(Socket s, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}

bool fitsSelect(Socket s) { return s != kNoSocket; }

IoResult recv(Socket s, char* buffer, std::size_t size) {
  int want = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
  int n = ::recv(s, buffer, want, 0);
  if (n > 0) return {Io::Done, static_cast<std::size_t>(n)};
  if (n == 0) return {Io::Closed, 0};
  return failure();
}

IoResult send(Socket s, const Slice* slices, std::size_t count) {
  WSABUF v[kMaxSlices];
  if (count > kMaxSlices) count = kMaxSlices;
  for (std::size_t i = 0; i < count; ++i) {
    v[i].buf = const_cast<char*>(slices[i].data);
    v[i].len = static_cast<ULONG>(slices[i].size);
  }
  DWORD sent = 0;
  if (WSASend(s, v, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) == 0) {
    return {sent > 0 ? Io::Done : Io::WouldBlock, static_cast<std::size_t>(sent)};
  }
  return failure();
}

void shutdownWrite(Socket s) { ::shutdown(s, SD_SEND); }

void shutdownBoth(Socket s) { ::shutdown(s, SD_BOTH); }

void close(Socket s) {
  if (s != kNoSocket) closesocket(s);
}

// A send to a closed connection fails with WSAECONNRESET; there is no signal.
void ignoreBrokenPipes() {}

// Winsock has no per-process limit on sockets; memory is the limit.
int descriptorLimit() { return 1 << 20; }

std::string addressText(std::uint32_t hostOrder) {
  char t[16];
  std::snprintf(t, sizeof t, "%u.%u.%u.%u", (hostOrder >> 24) & 0xff, (hostOrder >> 16) & 0xff,
                (hostOrder >> 8) & 0xff, hostOrder & 0xff);
  return t;
}

bool isNumericHost(const std::string& host) {
  startWinsock();
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const bool numeric = getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0;
  if (found) freeaddrinfo(found);
  return numeric;
}

std::string lookUp(const std::string& host, int port) {
  startWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (found) freeaddrinfo(found);
  return rc == 0 ? std::string() : os::systemErrorText(static_cast<unsigned long>(rc));
}

std::string lastErrorText() {
  return os::systemErrorText(static_cast<unsigned long>(WSAGetLastError()));
}

struct PollSet::Entries {
  std::vector<WSAPOLLFD> fds;
};

PollSet::PollSet() : e_(new Entries) {}
PollSet::~PollSet() = default;

void PollSet::clear() { e_->fds.clear(); }

std::size_t PollSet::add(Socket s, bool read, bool write) {
  // WSAPoll refuses POLLPRI: only the normal-data events are asked for.
  WSAPOLLFD p{};
  p.fd = s;
  p.events = static_cast<SHORT>((read ? POLLRDNORM : 0) | (write ? POLLWRNORM : 0));
  e_->fds.push_back(p);
  return e_->fds.size() - 1;
}

bool PollSet::wait(int timeoutMs) {
  if (e_->fds.empty()) {
    // WSAPoll takes no empty set; poll() of none only waits.
    Sleep(static_cast<DWORD>(timeoutMs < 0 ? INFINITE : timeoutMs));
    return true;
  }
  int n = WSAPoll(e_->fds.data(), static_cast<ULONG>(e_->fds.size()), timeoutMs);
  if (n == SOCKET_ERROR) {
    for (WSAPOLLFD& p : e_->fds) p.revents = 0;
    return WSAGetLastError() == WSAEINTR;
  }
  return true;
}

bool PollSet::readable(std::size_t i) const {
  return (e_->fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool PollSet::writable(std::size_t i) const {
  return (e_->fds[i].revents & (POLLWRNORM | POLLERR | POLLHUP)) != 0;
}

// The pair: a listener on a loopback port of the system's choosing, a
// connection to it, and the accepted end checked to be that connection (so
// that no other program's connection to the short-lived port is taken).
Waker::Waker() {
  SOCKET listener = tcpSocket();
  if (listener == INVALID_SOCKET) return;
  sockaddr_in a = ipv4(INADDR_LOOPBACK, 0);
  int len = sizeof a;
  BOOL on = TRUE;
  setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
             sizeof on);
  SOCKET writer = INVALID_SOCKET;
  SOCKET reader = INVALID_SOCKET;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener, 1) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    writer = tcpSocket();
  }
  if (writer != INVALID_SOCKET &&
      connect(writer, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    sockaddr_in mine{};
    int mineLen = sizeof mine;
    getsockname(writer, reinterpret_cast<sockaddr*>(&mine), &mineLen);
    sockaddr_in peer{};
    int peerLen = sizeof peer;
    reader = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    if (reader != INVALID_SOCKET &&
        (peer.sin_port != mine.sin_port || peer.sin_addr.s_addr != mine.sin_addr.s_addr)) {
      closesocket(reader);
      reader = INVALID_SOCKET;
    }
  }
  closesocket(listener);
  u_long nonBlocking = 1;
  if (reader == INVALID_SOCKET || ioctlsocket(reader, FIONBIO, &nonBlocking) != 0 ||
      ioctlsocket(writer, FIONBIO, &nonBlocking) != 0) {
    if (reader != INVALID_SOCKET) closesocket(reader);
    if (writer != INVALID_SOCKET) closesocket(writer);
    return;
  }
  notInherited(reader);
  setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  read_ = reader;
  write_ = writer;
}

Waker::~Waker() {
  close(read_);
  close(write_);
}

bool Waker::ok() const { return read_ != kNoSocket; }
Socket Waker::socket() const { return read_; }

void Waker::wake() {
  char c = 1;
  ::send(write_, &c, 1, 0);  // a full buffer wakes the loop as well
}

void Waker::drain() {
  char buf[256];
  while (::recv(read_, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace gw::net
