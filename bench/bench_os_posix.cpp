/*
 * Makes the benchmark's socket, timing and file operations directly from POSIX and Linux calls. A
 * handle is a file descriptor widened to Handle: the open functions return it or kBad, the
 * transfer functions narrow it again, and the caller closes it. TCP sockets are handed out in
 * blocking mode with send and receive timeouts set, so later transfers wait for a bounded time.
 * Nothing here keeps state between calls except the descriptors themselves.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "bench_os.h"

namespace bench::os {
namespace {

int fd(Handle h) { return static_cast<int>(h); }

// The port needs htons, but inet_addr already returns network byte order. It parses numeric
// addresses and does not look up host names.
sockaddr_in toAddress(const char* ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = inet_addr(ip);
  return sa;
}

void setTimeouts(int f, int ms) {
  // Splits the milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. A value
  // of 0 means no timeout.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(f, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(f, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

bool startup() { return true; }
const char* platformName() { return "linux"; }

Handle tcpConnect(const char* ip, int port, int timeoutMs) {
  const int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (f < 0) return kBad;
  const sockaddr_in sa = toAddress(ip, port);
  if (connect(f, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    close(f);
    return kBad;
  }
  // Set after the connect, so timeoutMs limits the transfers and not the connect itself.
  setTimeouts(f, timeoutMs);
  return f;
}

Handle tcpConnectBounded(const char* ip, int port, int timeoutMs) {
  const int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (f < 0) return kBad;
  // The old flags are kept so that blocking mode can be restored exactly.
  const int flags = fcntl(f, F_GETFL, 0);
  fcntl(f, F_SETFL, flags | O_NONBLOCK);
  const sockaddr_in sa = toAddress(ip, port);
  int error = 0;
  if (connect(f, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    error = errno;
    // An immediate success leaves error at 0, and any code other than EINPROGRESS is a final
    // failure.
    if (error == EINPROGRESS) {
      pollfd p{f, POLLOUT, 0};
      socklen_t len = sizeof error;
      // The socket becomes ready both when the connect succeeds and when it fails, so SO_ERROR has
      // to tell which. Without an event, the attempt counts as timed out.
      error = poll(&p, 1, timeoutMs) == 1 ? 0 : ETIMEDOUT;
      if (error == 0) getsockopt(f, SOL_SOCKET, SO_ERROR, &error, &len);
    }
  }
  // Back to blocking mode first, because the send and receive timeouts have no effect on a
  // non-blocking socket.
  fcntl(f, F_SETFL, flags);
  if (error != 0) {
    close(f);
    return kBad;
  }
  setTimeouts(f, timeoutMs);
  return f;
}

Handle udpOpen(bool broadcast, int receiveTimeoutMs) {
  const int f = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (f < 0) return kBad;
  const int on = broadcast ? 1 : 0;
  setsockopt(f, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  timeval tv{receiveTimeoutMs / 1000, (receiveTimeoutMs % 1000) * 1000};
  setsockopt(f, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return f;
}

void setNoDelay(Handle h, bool on) {
  const int v = on ? 1 : 0;
  setsockopt(fd(h), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

void closeHandle(Handle h) {
  if (h != kBad) close(fd(h));
}

// Unlike closeHandle(), this does not check for kBad, so the handle must be open.
void shutdownClose(Handle h) {
  shutdown(fd(h), SHUT_RDWR);
  close(fd(h));
}

int sendBytes(Handle h, const void* data, int length) {
  // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that
  // would end the process.
  return static_cast<int>(send(fd(h), data, static_cast<size_t>(length), MSG_NOSIGNAL));
}

int receiveBytes(Handle h, void* buffer, int length) {
  return static_cast<int>(recv(fd(h), buffer, static_cast<size_t>(length), 0));
}

bool receiveExact(Handle h, void* buffer, int length) {
  auto* p = static_cast<unsigned char*>(buffer);
  int total = 0;
  while (total < length) {
    const int n = receiveBytes(h, p + total, length - total);
    // 0 means the peer closed, and a negative value covers errors and the receive timeout. Bytes
    // that already arrived stay in the buffer, but their number is not reported.
    if (n <= 0) return false;
    total += n;
  }
  return true;
}

int waitReadable(Handle h, long seconds, long micros) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd(h), &set);
  // Built anew for each call, since select on Linux changes it to the time left.
  timeval tv{seconds, micros};
  return select(fd(h) + 1, &set, nullptr, nullptr, &tv) > 0 ? 1 : 0;
}

int sendTo(Handle h, const void* data, int length, const char* ip, int port) {
  const sockaddr_in sa = toAddress(ip, port);
  return static_cast<int>(sendto(fd(h), data, static_cast<size_t>(length), MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&sa), sizeof sa));
}

int receiveFrom(Handle h, void* buffer, int length, char* from) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  const ssize_t n = recvfrom(fd(h), buffer, static_cast<size_t>(length), 0,
                             reinterpret_cast<sockaddr*>(&sa), &len);
  // 16 bytes hold the longest dotted address, 15 characters, and its terminator.
  if (n >= 0 && from) inet_ntop(AF_INET, &sa.sin_addr, from, 16);
  return static_cast<int>(n);
}

void sleepMs(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the remaining time back into ts, so a signal does not lengthen or shorten the
  // sleep.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::uint64_t cpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000ULL +
           static_cast<std::uint64_t>(t.tv_usec);
  };
  return us(u.ru_utime) + us(u.ru_stime);
}

int openDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) {
    // Skips the "." and ".." entries. With descriptors 0, 1 and 2 open, the directory stream adds
    // a fourth, and 4 - 1 gives 3.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

bool appendLineRaw(const char* path, const char* message) {
  const time_t now = time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[128];
  char clock[128];
  std::strftime(date, sizeof date, "%Y_%m_%d", &local);
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  char line[256];
  const int n = std::snprintf(line, sizeof line, "%s,%s,%s\r\n", date, clock, message);
  const int f = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (f < 0) return false;
  // flock stands in for Windows' "no sharing", as in the library.
  if (flock(f, LOCK_EX | LOCK_NB) != 0) {
    close(f);
    return false;
  }
  // Seeks once the lock is held, so another writer that takes the same lock cannot move the end
  // before the write.
  lseek(f, 0, SEEK_END);
  const ssize_t ignored = write(f, line, static_cast<size_t>(n));
  (void)ignored;
  // Closing the descriptor also releases the lock.
  close(f);
  return true;
}

}  // namespace bench::os
