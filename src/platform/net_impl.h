// What the two implementations of net.h share: the conversion between
// Address and the system's sockaddr_in, and the socket options by name, each
// set through the system's own call. Included by net_posix.cpp and
// net_win32.cpp after their system headers, and by common.cpp.
#pragma once

#include <cstring>

#include "platform/net.h"

namespace qvx::net::impl {

// SockaddrIn is the system's sockaddr_in (the same fields on every system).
template <class SockaddrIn>
SockaddrIn toNative(const Address& a) {
  SockaddrIn sa{};
  sa.sin_family = kFamilyIPv4;
  sa.sin_port = a.portBE;
  std::memcpy(&sa.sin_addr, a.ip, 4);
  return sa;
}

template <class SockaddrIn>
Address fromNative(const SockaddrIn& sa) {
  Address a{};
  a.family = kFamilyIPv4;
  a.portBE = sa.sin_port;
  std::memcpy(a.ip, &sa.sin_addr, 4);
  return a;
}

enum class Option { kBroadcast, kReuseAddress, kNoDelay, kReceiveTimeout, kSendTimeout };

// The level and name of each Option, in its order, in the system's own
// constants: expanded where the system's socket headers are included.
struct OptionName {
  int level;
  int name;
};
#define QVX_SOCKET_OPTION_NAMES                            \
  {                                                        \
    {SOL_SOCKET, SO_BROADCAST}, {SOL_SOCKET, SO_REUSEADDR}, \
    {IPPROTO_TCP, TCP_NODELAY}, {SOL_SOCKET, SO_RCVTIMEO},  \
    {SOL_SOCKET, SO_SNDTIMEO}                               \
  }

inline bool isTimeout(Option option) {
  return option == Option::kReceiveTimeout || option == Option::kSendTimeout;
}

// Sets an on/off option (value 0 or 1) or a timeout (value in milliseconds,
// as net.h's setters take it). 0, or -1 with lastError() set.
int setOption(Socket s, Option option, int value);

}  // namespace qvx::net::impl
