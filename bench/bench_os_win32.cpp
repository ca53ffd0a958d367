/*
 * Makes the benchmark's socket, timing and file operations directly from Winsock and Win32 calls.
 * startup() has to succeed before any socket function is used. A handle is a SOCKET cast to
 * Handle: the open functions return it or kBad, the transfer functions cast it back, and the
 * caller closes it. TCP sockets are handed out in blocking mode with send and receive timeouts
 * set, including those whose connect was made without blocking.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "bench_os.h"

namespace bench::os {
namespace {

SOCKET sock(Handle h) { return static_cast<SOCKET>(h); }

sockaddr_in toAddress(const char* ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u_short>(port));
  sa.sin_addr.s_addr = inet_addr(ip);
  return sa;
}

void setTimeout(SOCKET s, int option, int ms) {
  // Winsock takes these timeouts as a DWORD in milliseconds, not as a timeval.
  const DWORD v = static_cast<DWORD>(ms);
  setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

bool startup() {
  // 0x0202 asks for Winsock 2.2.
  WSADATA data;
  return WSAStartup(0x0202, &data) == 0;
}

const char* platformName() {
  // Wine's ntdll exports wine_get_version; Windows' does not.
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  // Both names share this code, since the same executable can run on either system and is told
  // apart at run time.
  return ntdll && GetProcAddress(ntdll, "wine_get_version") ? "wine" : "windows";
}

Handle tcpConnect(const char* ip, int port, int timeoutMs) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kBad;
  const sockaddr_in sa = toAddress(ip, port);
  if (connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    closesocket(s);
    return kBad;
  }
  // Set after the connect, so timeoutMs limits the transfers and the system decides how long the
  // connect may take.
  setTimeout(s, SO_SNDTIMEO, timeoutMs);
  setTimeout(s, SO_RCVTIMEO, timeoutMs);
  return static_cast<Handle>(s);
}

Handle tcpConnectBounded(const char* ip, int port, int timeoutMs) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kBad;
  const WSAEVENT event = WSACreateEvent();
  // This also switches the socket to non-blocking mode, so the connect below returns at once.
  WSAEventSelect(s, event, FD_CONNECT);
  const sockaddr_in sa = toAddress(ip, port);
  int error = 0;
  if (connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    error = WSAGetLastError();
    // WSAEWOULDBLOCK means the connect is still in progress. Another code is a final failure, and
    // an immediate success leaves error at 0.
    if (error == WSAEWOULDBLOCK) {
      // Assume a timeout until the event proves otherwise. A failed wait or a failed query keeps
      // this value, so the attempt is never mistaken for a success.
      error = WSAETIMEDOUT;
      if (WSAWaitForMultipleEvents(1, &event, TRUE, static_cast<DWORD>(timeoutMs), FALSE) ==
          WSA_WAIT_EVENT_0) {
        WSANETWORKEVENTS events{};
        // The event fires for a refused connect as well as for a completed one. The code stored
        // for FD_CONNECT tells them apart, with 0 for success.
        if (WSAEnumNetworkEvents(s, event, &events) == 0) error = events.iErrorCode[FD_CONNECT_BIT];
      }
    }
  }
  // The event association must be removed before FIONBIO is cleared, because Winsock refuses
  // blocking mode while it is in force.
  WSAEventSelect(s, nullptr, 0);
  WSACloseEvent(event);
  u_long nonBlocking = 0;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  if (error != 0) {
    closesocket(s);
    return kBad;
  }
  setTimeout(s, SO_SNDTIMEO, timeoutMs);
  setTimeout(s, SO_RCVTIMEO, timeoutMs);
  return static_cast<Handle>(s);
}

Handle udpOpen(bool broadcast, int receiveTimeoutMs) {
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return kBad;
  const BOOL on = broadcast ? TRUE : FALSE;
  setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
  setTimeout(s, SO_RCVTIMEO, receiveTimeoutMs);
  return static_cast<Handle>(s);
}

void setNoDelay(Handle h, bool on) {
  const BOOL v = on ? TRUE : FALSE;
  setsockopt(sock(h), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v), sizeof v);
}

void closeHandle(Handle h) {
  if (h != kBad) closesocket(sock(h));
}

// Unlike closeHandle(), this does not check for kBad, so the handle must be open.
void shutdownClose(Handle h) {
  shutdown(sock(h), SD_BOTH);
  closesocket(sock(h));
}

int sendBytes(Handle h, const void* data, int length) {
  return send(sock(h), static_cast<const char*>(data), length, 0);
}

int receiveBytes(Handle h, void* buffer, int length) {
  return recv(sock(h), static_cast<char*>(buffer), length, 0);
}

bool receiveExact(Handle h, void* buffer, int length) {
  auto* p = static_cast<char*>(buffer);
  int total = 0;
  while (total < length) {
    const int n = recv(sock(h), p + total, length - total, 0);
    // 0 means the peer closed, and a negative value covers errors and the receive timeout.
    if (n <= 0) return false;
    total += n;
  }
  return true;
}

int waitReadable(Handle h, long seconds, long micros) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(sock(h), &set);
  timeval tv{seconds, micros};
  // Winsock ignores the first argument, which POSIX needs as the highest descriptor plus one.
  return select(0, &set, nullptr, nullptr, &tv) > 0 ? 1 : 0;
}

int sendTo(Handle h, const void* data, int length, const char* ip, int port) {
  const sockaddr_in sa = toAddress(ip, port);
  return sendto(sock(h), static_cast<const char*>(data), length, 0,
                reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

int receiveFrom(Handle h, void* buffer, int length, char* from) {
  sockaddr_in sa{};
  int len = sizeof sa;
  const int n = recvfrom(sock(h), static_cast<char*>(buffer), length, 0,
                         reinterpret_cast<sockaddr*>(&sa), &len);
  if (n >= 0 && from) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&sa.sin_addr);
    std::snprintf(from, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  }
  return n;
}

void sleepMs(int ms) { Sleep(static_cast<DWORD>(ms)); }

std::uint64_t cpuMicros() {
  FILETIME created, exited, kernel, user;
  // A failed query gives 0, which a caller cannot tell from no CPU time used.
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto us = [](const FILETIME& t) {
    // FILETIME counts units of 100 ns in two 32-bit halves, so ten units make a microsecond. With
    // 1 in the high half and 0 in the low half, 4294967296 units become 429496729 us.
    return ((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10ULL;
  };
  return us(kernel) + us(user);
}

int openDescriptors() {
  // Sockets live in wineserver under Wine; the process handle count is the
  // nearest thing, and it is not reliable there.
  DWORD count = 0;
  // A count of 0 is treated as unknown, since a running process holds handles.
  if (!GetProcessHandleCount(GetCurrentProcess(), &count) || count == 0) return -1;
  return static_cast<int>(count);
}

bool appendLineRaw(const char* path, const char* message) {
  const std::time_t now = std::time(nullptr);
  const std::tm* local = std::localtime(&now);
  char date[128] = "";
  char clock[128] = "";
  // If the local time cannot be converted, both texts stay empty and the line starts with two
  // commas.
  if (local) {
    std::strftime(date, sizeof date, "%Y_%m_%d", local);
    std::strftime(clock, sizeof clock, "%H:%M:%S", local);
  }
  char line[256];
  const int n = std::snprintf(line, sizeof line, "%s,%s,%s\r\n", date, clock, message);
  // Share mode 0 makes the open fail while another handle to the file is open, so the seek and the
  // write below cannot mix with another writer's.
  const HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  SetFilePointer(f, 0, nullptr, FILE_END);
  DWORD written = 0;
  WriteFile(f, line, static_cast<DWORD>(n), &written, nullptr);
  CloseHandle(f);
  return true;
}

}  // namespace bench::os
