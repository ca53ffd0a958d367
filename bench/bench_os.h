// What the benchmark needs from the operating system, without the library:
// raw sockets for the floors (the same readiness wait, request and reply that
// the library makes, but straight from the socket API), process CPU time,
// open descriptors, and the raw cost of appending one line to a file.
// One implementation for POSIX, one for Windows (run under Wine).
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench::os {

using Handle = std::intptr_t;
inline constexpr Handle kBad = -1;

bool startup();
// "linux", "wine" or "windows".
const char* platformName();

// TCP connection with a blocking connect, then send and receive timeouts.
Handle tcpConnect(const char* ip, int port, int timeoutMs);
// The same, with the connect bounded the way the library bounds it: a
// non-blocking connect and a wait for its outcome (poll on POSIX; an event
// with WSAEventSelect and WSAEnumNetworkEvents on Windows), then blocking
// mode again.
Handle tcpConnectBounded(const char* ip, int port, int timeoutMs);
// UDP socket, optionally with SO_BROADCAST, with a receive timeout.
Handle udpOpen(bool broadcast, int receiveTimeoutMs);
// TCP_NODELAY on or off.
void setNoDelay(Handle h, bool on);
void closeHandle(Handle h);
void shutdownClose(Handle h);

// One send / one receive; byte count or -1.
int sendBytes(Handle h, const void* data, int length);
int receiveBytes(Handle h, void* buffer, int length);
// Receives until length bytes arrived; false on error or close.
bool receiveExact(Handle h, void* buffer, int length);
// select() on one socket: 1 readable, 0 timed out, -1 error.
int waitReadable(Handle h, long seconds, long micros);
// ip is a dotted text; the port in host order.
int sendTo(Handle h, const void* data, int length, const char* ip, int port);
// Stores the sender's dotted address (16 bytes) when from is not null.
int receiveFrom(Handle h, void* buffer, int length, char* from);

void sleepMs(int ms);
// User plus system CPU time of the whole process, in microseconds.
std::uint64_t cpuMicros();
// Open file descriptors of the process, or -1 where that cannot be counted.
int openDescriptors();

// The fixed cost of one trace line: local time, date and time texts, one
// line, then open without sharing, seek to the end, write, close.
bool appendLineRaw(const char* path, const char* message);

}  // namespace bench::os
