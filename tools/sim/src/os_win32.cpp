// Datagram destinations (IP_PKTINFO through WSARecvMsg) on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <cstring>

#include "os.h"

namespace qvx::sim::os {
namespace {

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
  setsockopt(s, IPPROTO_IP, IP_HDRINCL, reinterpret_cast<const char*>(&on), sizeof on);
  return static_cast<net::Socket>(s);
}

}  // namespace qvx::sim::os
