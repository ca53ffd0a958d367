// BSD sockets with Winsock error numbers.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/net.h"
#include "platform/net_impl.h"

namespace qvx::net {
namespace {

// Kept per thread, as Winsock keeps its own error, so a failure in one thread cannot replace the
// number another thread is about to read through lastError.
thread_local int tLastError = 0;

// Startups less cleanups, as Winsock counts WSAStartup and WSACleanup.
std::atomic<int> gStartups{0};

// While the layer is not started, Winsock refuses to create a socket or to
// resolve a name with 10093; so does this layer. Calls on a socket that is
// already open go on working: its owner closes it.
bool notStarted() {
  // Acquire pairs with the acq_rel updates in startup and cleanup.
  if (gStartups.load(std::memory_order_acquire) > 0) return false;
  tLastError = kErrNotInitialised;
  return true;
}

// Turns an errno value into the Winsock number that callers compare against. Several errno values
// can share one result: EPIPE becomes kErrConnReset like ECONNRESET, and EINPROGRESS becomes
// kErrWouldBlock because Winsock reports a connect under way on a non-blocking socket that way. 0
// stays 0, which connectBounded relies on, and a value without a case becomes kErrInvalid.
int mapErrno(int e) {
  switch (e) {
    case 0: return 0;
    case EINTR: return kErrInterrupted;
    case EBADF: return kErrNotSocket;
    case EACCES:
    case EPERM: return kErrAccess;
    case EFAULT: return kErrFault;
    case EINVAL: return kErrInvalid;
    case EMFILE:
    case ENFILE: return kErrTooManySockets;
#if EAGAIN != EWOULDBLOCK
    // Compiled only where the two numbers differ, since equal case labels in one switch are an
    // error.
    case EWOULDBLOCK:
#endif
    case EAGAIN:
    case EINPROGRESS: return kErrWouldBlock;
    case EALREADY: return kErrAlready;
    case ENOTSOCK: return kErrNotSocket;
    case EDESTADDRREQ: return kErrDestRequired;
    case EMSGSIZE: return kErrMsgSize;
    case EPROTOTYPE: return kErrProtoType;
    case ENOPROTOOPT: return kErrNoProtoOpt;
    case EPROTONOSUPPORT: return kErrProtoNoSupport;
    case EOPNOTSUPP: return kErrOpNotSupp;
    case EAFNOSUPPORT: return kErrAfNoSupport;
    case EADDRINUSE: return kErrAddrInUse;
    case EADDRNOTAVAIL: return kErrAddrNotAvail;
    case ENETDOWN: return kErrNetDown;
    case ENETUNREACH: return kErrNetUnreach;
    case ENETRESET: return kErrNetReset;
    case ECONNABORTED: return kErrConnAborted;
    case ECONNRESET:
    case EPIPE: return kErrConnReset;
    case ENOBUFS:
    case ENOMEM: return kErrNoBufs;
    case EISCONN: return kErrIsConn;
    case ENOTCONN: return kErrNotConn;
    case ESHUTDOWN: return kErrShutdown;
    case ETIMEDOUT: return kErrTimedOut;
    case ECONNREFUSED: return kErrConnRefused;
    case EHOSTDOWN: return kErrHostDown;
    case EHOSTUNREACH: return kErrHostUnreach;
    default: return kErrInvalid;
  }
}

int fd(Socket s) { return static_cast<int>(s); }

// A failed fcntl counts as blocking. The call can change errno, so a caller that still needs errno
// must save it first, as failedTransfer does.
bool isNonBlocking(Socket s) {
  const int flags = fcntl(fd(s), F_GETFL, 0);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// Records the outcome of a call and passes its result through.
int done(int result) {
  tLastError = 0;
  return result;
}

// Must directly follow the failing call, since another system call in between could replace errno.
int failed() {
  tLastError = mapErrno(errno);
  return -1;
}

// A blocking socket whose receive or send timeout ran out reports EAGAIN;
// Winsock reports that as a time-out.
int failedTransfer(Socket s) {
  const int e = errno;
  if ((e == EAGAIN || e == EWOULDBLOCK) && !isNonBlocking(s)) {
    tLastError = kErrTimedOut;
  } else {
    tLastError = mapErrno(e);
  }
  return -1;
}

// Indexed by the numeric value of Option, so a new option needs its entry at the same position in
// both the enum and the macro.
constexpr impl::OptionName kOptionNames[] = QVX_SOCKET_OPTION_NAMES;
// Catches an option added on one side only: kSendTimeout is 4, so the table must have 5 entries.
// It checks the number of entries, not their order.
static_assert(sizeof kOptionNames / sizeof kOptionNames[0] ==
                  static_cast<int>(impl::Option::kSendTimeout) + 1,
              "one name per option");
static_assert(AF_INET == kFamilyIPv4, "Address holds the system's own family number");

// Both open functions come through here. SOCK_CLOEXEC is set in the same call as the creation, so
// a program started by another thread at that moment cannot inherit the descriptor.
Socket openSocket(int type, int protocol) {
  if (notStarted()) return kInvalidSocket;
  const int f = socket(AF_INET, type | SOCK_CLOEXEC, protocol);
  if (f < 0) {
    failed();
    return kInvalidSocket;
  }
  done(0);
  return static_cast<Socket>(f);
}

// poll for up to waitMs milliseconds as WSAWaitForMultipleEvents waits:
// kWaitWithoutLimit without limit, any other value in slices that poll's int
// can hold, interruptions not counted as an end.
int pollFor(pollfd* p, std::uint32_t waitMs) {
  if (waitMs == kWaitWithoutLimit) {
    int ready;
    do {
      ready = poll(p, 1, -1);
    } while (ready < 0 && errno == EINTR);
    return ready;
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Fixed once on the monotonic clock, so neither interruptions nor a change of the wall clock can
  // lengthen the wait.
  const long long deadline =
      static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + waitMs;
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left =
        deadline - (static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    // A wait of 3000000000 ms first polls for 2147483647 ms, then for about the 852516353 ms that
    // remain. When nothing is left the slice is 0, so the socket is still looked at once, even for
    // a waitMs of 0.
    const int slice = left <= 0 ? 0 : left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
    const int ready = poll(p, 1, slice);
    if (ready < 0 && errno == EINTR) continue;
    // A poll that found nothing ends the wait only if its slice covered all the time left;
    // otherwise the loop goes on with the next slice.
    if (ready != 0 || left <= 0x7fffffff) return ready;
  }
}

}  // namespace

int impl::setOption(Socket s, Option option, int value) {
  const OptionName where = kOptionNames[static_cast<int>(option)];
  int rc;
  if (isTimeout(option)) {
    const std::uint32_t wait = asWaitMs(value);
    timeval tv{};
    // POSIX takes a timeval where Winsock takes milliseconds: 2500 ms becomes 2 s and 500000 us.
    // The microseconds must stay below 1000000, hence the split. A zero timeval means no timeout.
    tv.tv_sec = static_cast<time_t>(wait / 1000);
    tv.tv_usec = static_cast<suseconds_t>((wait % 1000) * 1000);
    rc = setsockopt(fd(s), where.level, where.name, &tv, sizeof tv);
  } else {
    rc = setsockopt(fd(s), where.level, where.name, &value, sizeof value);
  }
  if (rc != 0) return failed();
  return done(0);
}

// Adds to the count that notStarted checks. Calls nest, so each one needs its own cleanup before
// the layer counts as stopped.
bool startup() {
  gStartups.fetch_add(1, std::memory_order_acq_rel);
  tLastError = 0;
  return true;
}

void cleanup() {
  int n = gStartups.load(std::memory_order_acquire);
  // A failed exchange reloads n, so the loop tries again with the current count and cannot take it
  // below 0. After a success n still holds the count from before the decrement: the last matching
  // cleanup leaves n at 1 and reports 0, while a surplus one sees 0 and reports
  // kErrNotInitialised.
  while (n > 0 && !gStartups.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
  }
  tLastError = n > 0 ? 0 : kErrNotInitialised;
}

int lastError() { return tLastError; }

Socket openUdp() { return openSocket(SOCK_DGRAM, IPPROTO_UDP); }
Socket openTcp() { return openSocket(SOCK_STREAM, IPPROTO_TCP); }

int closeSocket(Socket s) {
  if (s == kInvalidSocket) {
    tLastError = kErrNotSocket;
    return -1;
  }
  if (close(fd(s)) != 0) return failed();
  return done(0);
}

// Ends both directions but keeps the descriptor, so closeSocket is still needed afterwards.
int shutdownBoth(Socket s) {
  if (shutdown(fd(s), SHUT_RDWR) != 0) return failed();
  return done(0);
}

int setBlocking(Socket s, bool blocking) {
  // F_SETFL replaces the whole set of status flags, so the present ones are read first and only
  // O_NONBLOCK is changed.
  int flags = fcntl(fd(s), F_GETFL, 0);
  if (flags < 0) return failed();
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (fcntl(fd(s), F_SETFL, flags) != 0) return failed();
  return done(0);
}

int bindTo(Socket s, const Address& local) {
  const auto sa = impl::toNative<sockaddr_in>(local);
  if (bind(fd(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return failed();
  return done(0);
}

// Writes *local only on success. After a bind to port 0 this tells which port the system chose.
int localAddress(Socket s, Address* local) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return failed();
  *local = impl::fromNative(sa);
  return done(0);
}

int connectBlocking(Socket s, const Address& to) {
  const auto sa = impl::toNative<sockaddr_in>(to);
  if (connect(fd(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return failedTransfer(s);
  }
  return done(0);
}

// Returns the error number itself, 0 for success, unlike the calls here that return -1. The
// connect is started in non-blocking mode so that pollFor can limit the wait, and the socket is
// set back to blocking whatever the outcome.
int connectBounded(Socket s, const Address& to, int timeoutMs) {
  if (setBlocking(s, false) != 0) return lastError();
  const auto sa = impl::toNative<sockaddr_in>(to);
  int result = 0;
  if (connect(fd(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // EINPROGRESS means the attempt is under way; any other error is already final.
    if (errno != EINPROGRESS) {
      result = mapErrno(errno);
    } else {
      pollfd p{fd(s), POLLOUT, 0};
      const int ready = pollFor(&p, asWaitMs(timeoutMs));
      if (ready <= 0) {
        result = kErrTimedOut;
      } else {
        int soError = 0;
        socklen_t len = sizeof soError;
        // Writable only says that the attempt has ended. SO_ERROR holds how: 0 for a connection,
        // or for instance ECONNREFUSED, which becomes kErrConnRefused.
        if (getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
          result = mapErrno(errno);
        } else {
          result = mapErrno(soError);
        }
      }
    }
  }
  // Must come before the assignment to tLastError, because setBlocking stores an outcome of its
  // own there.
  setBlocking(s, true);
  tLastError = result;
  return result;
}

// Returns the number of bytes the system took, which can be less than length. A negative length is
// refused first because the cast to size_t would turn it into a huge one.
int sendBytes(Socket s, const void* data, int length) {
  if (length < 0) {
    tLastError = kErrInvalid;
    return -1;
  }
  ssize_t n;
  do {
    // Without MSG_NOSIGNAL, sending on a stream the peer has closed raises SIGPIPE, which ends the
    // process by default. With it the call fails with EPIPE, reported as kErrConnReset.
    n = send(fd(s), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failedTransfer(s);
  return done(static_cast<int>(n));
}

// On a TCP socket, 0 for a length above 0 means that the peer has closed its side.
int receiveBytes(Socket s, void* buffer, int length) {
  if (length < 0) {
    tLastError = kErrInvalid;
    return -1;
  }
  ssize_t n;
  do {
    n = recv(fd(s), buffer, static_cast<size_t>(length), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failedTransfer(s);
  return done(static_cast<int>(n));
}

int sendTo(Socket s, const void* data, int length, const Address& to) {
  if (length < 0) {
    tLastError = kErrInvalid;
    return -1;
  }
  const auto sa = impl::toNative<sockaddr_in>(to);
  ssize_t n;
  do {
    n = sendto(fd(s), data, static_cast<size_t>(length), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failedTransfer(s);
  return done(static_cast<int>(n));
}

int receiveFrom(Socket s, void* buffer, int length, Address* from) {
  if (length < 0) {
    tLastError = kErrInvalid;
    return -1;
  }
  sockaddr_in sa{};
  iovec iov{buffer, static_cast<size_t>(length)};
  // recvmsg is used because its msg_flags tell whether the datagram was cut, which the plain byte
  // count of recvfrom does not show.
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n;
  do {
    n = recvmsg(fd(s), &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failedTransfer(s);
  // Winsock fills the buffer, reports the sender and fails the call with
  // WSAEMSGSIZE when the datagram was larger than the buffer.
  if (from && msg.msg_namelen >= sizeof(sockaddr_in)) *from = impl::fromNative(sa);
  // A 100-byte datagram read into a 36-byte buffer leaves its first 36 bytes there and the call
  // returns -1; the other 64 bytes are lost.
  if (msg.msg_flags & MSG_TRUNC) {
    tLastError = kErrMsgSize;
    return -1;
  }
  return done(static_cast<int>(n));
}

// Returns 1 when a receive would not block, 0 when the time ran out. Ready includes a closed
// connection or a pending socket error, which the next receive then reports.
int waitReadable(Socket s, long seconds, long microseconds) {
  if (seconds < 0 || microseconds < 0) {
    tLastError = kErrInvalid;
    return -1;
  }
  // poll instead of select: select cannot watch descriptors above FD_SETSIZE.
  const long long totalUs = static_cast<long long>(seconds) * 1000000LL + microseconds;
  // Rounded up, so that a short wait does not become a poll of 0 that returns at once: 1 us gives
  // 1 ms, 1500 us give 2 ms.
  const long long limitMs = (totalUs + 999) / 1000;
  const int ms = limitMs > 0x7fffffff ? 0x7fffffff : static_cast<int>(limitMs);
  pollfd p{fd(s), POLLIN, 0};
  const int ready = poll(&p, 1, ms);
  if (ready < 0) return failed();
  return done(ready > 0 ? 1 : 0);
}

// inet_addr already returns network byte order, so the bytes are copied without swapping. On false
// ip is untouched, and tLastError is left alone either way.
bool parseDotted(const char* text, std::uint8_t ip[4]) {
  const in_addr_t a = inet_addr(text);
  if (a == INADDR_NONE) return false;
  std::memcpy(ip, &a, 4);
  return true;
}

bool resolveHost(const char* name, std::uint8_t ip[4]) {
  if (notStarted()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo can list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name, nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    // getaddrinfo returns codes of its own rather than errno values, so mapErrno does not apply. A
    // success with an empty list takes the default branch.
    switch (rc) {
      case EAI_AGAIN: tLastError = kErrTryAgain; break;
      case EAI_FAIL: tLastError = kErrNoRecovery; break;
#ifdef EAI_NODATA
      case EAI_NODATA: tLastError = kErrNoData; break;
#endif
      default: tLastError = kErrHostNotFound; break;
    }
    if (found) freeaddrinfo(found);
    return false;
  }
  // Takes the first address of the list. The AF_INET hint makes the cast to sockaddr_in valid, and
  // the copy has to precede freeaddrinfo, which releases the list.
  const auto* sa = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  std::memcpy(ip, &sa->sin_addr, 4);
  freeaddrinfo(found);
  tLastError = 0;
  return true;
}

}  // namespace qvx::net
