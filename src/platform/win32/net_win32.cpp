// Winsock 2 implementation of the socket interface.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <cstring>

#include "platform/net.h"
#include "platform/net_impl.h"

#ifndef SIO_UDP_CONNRESET
// For system headers that lack the control code; it is used in openUdp.
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace qvx::net {
namespace {

SOCKET h(Socket s) { return static_cast<SOCKET>(s); }

// Winsock does not reset the thread's error on success, so it is cleared here to make lastError
// return 0 after a call that worked.
int done(int result) {
  WSASetLastError(0);
  return result;
}

int failed() { return -1; }  // Winsock keeps the thread's error itself.

// Indexed by the numeric value of Option, like the table on the POSIX side.
constexpr impl::OptionName kOptionNames[] = QVX_SOCKET_OPTION_NAMES;
static_assert(sizeof kOptionNames / sizeof kOptionNames[0] ==
                  static_cast<int>(impl::Option::kSendTimeout) + 1,
              "one name per option");
static_assert(AF_INET == kFamilyIPv4, "Address holds the system's own family number");

}  // namespace

int impl::setOption(Socket s, Option option, int value) {
  const OptionName where = kOptionNames[static_cast<int>(option)];
  int rc;
  if (isTimeout(option)) {
    // Winsock takes a timeout as a DWORD of milliseconds, so no split into seconds is needed.
    const DWORD ms = asWaitMs(value);
    rc = setsockopt(h(s), where.level, where.name, reinterpret_cast<const char*>(&ms), sizeof ms);
  } else {
    const BOOL on = value ? TRUE : FALSE;
    rc = setsockopt(h(s), where.level, where.name, reinterpret_cast<const char*>(&on), sizeof on);
  }
  if (rc != 0) return failed();
  return done(0);
}

bool startup() {
  // The low byte of the version word is the major number, so this asks for Winsock 2.0.
  WSADATA data;
  return WSAStartup(0x0002, &data) == 0;
}

// Winsock counts the startups itself, so each successful startup needs one cleanup.
void cleanup() { WSACleanup(); }

int lastError() { return WSAGetLastError(); }

Socket openUdp() {
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  // Without this, an ICMP "port unreachable" for an earlier datagram makes the
  // next receive fail with WSAECONNRESET; other systems report a time-out.
  BOOL reportReset = FALSE;
  // WSAIoctl requires this pointer when no overlapped structure is given, although the count is
  // not used.
  DWORD returned = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &reportReset, sizeof reportReset, nullptr, 0, &returned,
           nullptr, nullptr);
  // The socket is returned whether or not the control call worked, so an error it may have left is
  // cleared.
  done(0);
  return static_cast<Socket>(s);
}

Socket openTcp() {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  done(0);
  return static_cast<Socket>(s);
}

int closeSocket(Socket s) {
  if (closesocket(h(s)) != 0) return failed();
  return done(0);
}

int shutdownBoth(Socket s) {
  if (shutdown(h(s), SD_BOTH) != 0) return failed();
  return done(0);
}

int setBlocking(Socket s, bool blocking) {
  // FIONBIO takes 1 for non-blocking, the reverse of the parameter.
  u_long nonBlocking = blocking ? 0 : 1;
  if (ioctlsocket(h(s), FIONBIO, &nonBlocking) != 0) return failed();
  return done(0);
}

int bindTo(Socket s, const Address& local) {
  const auto sa = impl::toNative<sockaddr_in>(local);
  if (bind(h(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return failed();
  return done(0);
}

int localAddress(Socket s, Address* local) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (getsockname(h(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return failed();
  *local = impl::fromNative(sa);
  return done(0);
}

int connectBlocking(Socket s, const Address& to) {
  const auto sa = impl::toNative<sockaddr_in>(to);
  if (connect(h(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return failed();
  return done(0);
}

// Returns the error number itself, 0 for success. The wait is limited through an event that
// Winsock signals when the connect ends; afterwards the event is released and the socket put back
// into blocking mode.
int connectBounded(Socket s, const Address& to, int timeoutMs) {
  const WSAEVENT event = WSACreateEvent();
  if (event == WSA_INVALID_EVENT) return WSAGetLastError();
  // This also switches the socket to non-blocking mode, so the connect below returns at once.
  if (WSAEventSelect(h(s), event, FD_CONNECT) != 0) {
    const int e = WSAGetLastError();
    WSACloseEvent(event);
    return e;
  }
  int result = 0;
  const auto sa = impl::toNative<sockaddr_in>(to);
  // Stays true when connect succeeds immediately, because the event is signalled in that case too
  // and the result is read the same way.
  bool waiting = true;
  if (connect(h(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK) {
      result = e;
      waiting = false;
    }
  }
  if (waiting) {
    const DWORD wait = WSAWaitForMultipleEvents(1, &event, TRUE, asWaitMs(timeoutMs), FALSE);
    // Anything but a signalled event counts as a time-out.
    if (wait != WSA_WAIT_EVENT_0) {
      result = WSAETIMEDOUT;
    } else {
      WSANETWORKEVENTS events{};
      if (WSAEnumNetworkEvents(h(s), event, &events) != 0) {
        result = WSAGetLastError();
      } else {
        // The signal only says that the attempt ended. This entry holds the outcome: 0, or for
        // instance WSAECONNREFUSED.
        result = events.iErrorCode[FD_CONNECT_BIT];
      }
    }
  }
  // The association must go first: while it is in force Winsock refuses to make the socket
  // blocking again, and the event must not be closed while the socket still refers to it.
  WSAEventSelect(h(s), nullptr, 0);
  WSACloseEvent(event);
  u_long nonBlocking = 0;
  ioctlsocket(h(s), FIONBIO, &nonBlocking);
  // Set last, since the clean-up calls above can change the thread's error.
  WSASetLastError(result);
  return result;
}

int sendBytes(Socket s, const void* data, int length) {
  if (length < 0) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  const int n = send(h(s), static_cast<const char*>(data), length, 0);
  if (n == SOCKET_ERROR) return failed();
  return done(n);
}

// On a TCP socket, 0 for a length above 0 means that the peer has closed its side.
int receiveBytes(Socket s, void* buffer, int length) {
  if (length < 0) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  const int n = recv(h(s), static_cast<char*>(buffer), length, 0);
  if (n == SOCKET_ERROR) return failed();
  return done(n);
}

int sendTo(Socket s, const void* data, int length, const Address& to) {
  if (length < 0) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  const auto sa = impl::toNative<sockaddr_in>(to);
  const int n = sendto(h(s), static_cast<const char*>(data), length, 0,
                       reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (n == SOCKET_ERROR) return failed();
  return done(n);
}

int receiveFrom(Socket s, void* buffer, int length, Address* from) {
  if (length < 0) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  sockaddr_in sa{};
  int len = sizeof sa;
  const int n = recvfrom(h(s), static_cast<char*>(buffer), length, 0,
                         reinterpret_cast<sockaddr*>(&sa), &len);
  if (n == SOCKET_ERROR) {
    const int e = WSAGetLastError();
    // For an oversized datagram Winsock has still filled in the sender, so it is passed on. After
    // other failures sa holds no sender and *from stays as it was. The wait for a device's reply
    // in config_protocol.cpp depends on this difference.
    if (e == WSAEMSGSIZE && from) *from = impl::fromNative(sa);
    // Set again so that the caller reads the error of the receive itself.
    WSASetLastError(e);
    return -1;
  }
  if (from) *from = impl::fromNative(sa);
  return done(n);
}

int waitReadable(Socket s, long seconds, long microseconds) {
  if (seconds < 0 || microseconds < 0) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  // A Winsock fd_set is a list of handles rather than a bit map, so a large handle value is no
  // obstacle, and the first argument of select is ignored.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(h(s), &readable);
  timeval tv{seconds, microseconds};
  const int ready = select(0, &readable, nullptr, nullptr, &tv);
  if (ready == SOCKET_ERROR) return failed();
  return done(ready > 0 ? 1 : 0);
}

bool parseDotted(const char* text, std::uint8_t ip[4]) {
  const unsigned long a = inet_addr(text);
  if (a == INADDR_NONE) return false;
  // The value is already in network byte order, and unsigned long has 4 bytes on Windows.
  std::memcpy(ip, &a, 4);
  return true;
}

bool resolveHost(const char* name, std::uint8_t ip[4]) {
  // The result belongs to Winsock and is overwritten by later calls in the same thread, so the
  // address is copied out and nothing is freed.
  const hostent* found = gethostbyname(name);
  if (!found || found->h_addrtype != AF_INET || !found->h_addr_list || !found->h_addr_list[0]) {
    // A lookup can succeed yet yield no IPv4 address, which leaves no error behind. This makes
    // sure that false comes with a non-zero lastError.
    if (WSAGetLastError() == 0) WSASetLastError(WSAHOST_NOT_FOUND);
    return false;
  }
  std::memcpy(ip, found->h_addr_list[0], 4);
  WSASetLastError(0);
  return true;
}

}  // namespace qvx::net
