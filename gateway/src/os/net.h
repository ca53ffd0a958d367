// Every socket call the gateway's servers make (HTTP, Modbus) and the MQTT
// client's loop, in one place: a listening TCP socket, accepting,
// non-blocking reads and writes, the readiness wait of an event loop (poll;
// WSAPoll on Windows) and the wake-up of such a wait from other threads.
// Sockets made here are never inherited by a child process, and a listening
// socket is the port's only owner (SO_EXCLUSIVEADDRUSE on Windows, where
// SO_REUSEADDR would let another program take the port). Nothing here
// decides; the callers do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace gw::net {

#ifdef _WIN32
using Socket = std::uintptr_t;  // SOCKET
#else
using Socket = int;
#endif
extern const Socket kNoSocket;

enum class Io {
  Done,        // `bytes` moved (at least one)
  WouldBlock,  // nothing now; wait for readiness
  Closed,      // the peer closed (a read of 0 bytes)
  Failed,      // reset, or another error
};
struct IoResult {
  Io what;
  std::size_t bytes;
};

// A non-blocking socket listening on the IPv4 address `address` (text)
// and `port`, with the system's longest backlog; kNoSocket with *error.
Socket listenTcp(const std::string& address, int port, std::string* error);

enum class Accepted { Connection, None, OutOfDescriptors, Failed };
// The next waiting connection, non-blocking, with TCP_NODELAY, and its
// peer's IPv4 address (host order) and port.
Accepted accept(Socket listener, Socket* out, std::uint32_t* peer, int* peerPort);

// Makes a socket blocking (true) or non-blocking (false).
bool setBlocking(Socket s, bool blocking);

// Whether select() can wait for s: a POSIX fd_set holds descriptors below
// FD_SETSIZE by value; Winsock's holds up to FD_SETSIZE sockets by count, so
// a set of one always does.
bool fitsSelect(Socket s);

IoResult recv(Socket s, char* buffer, std::size_t size);
// Writes the slices in order in one call (at most kMaxSlices of them).
struct Slice {
  const char* data;
  std::size_t size;
};
inline constexpr std::size_t kMaxSlices = 512;
IoResult send(Socket s, const Slice* slices, std::size_t count);
void shutdownWrite(Socket s);
// Ends reads and writes; a receive in progress in another thread returns.
void shutdownBoth(Socket s);
void close(Socket s);

// Makes a write to a connection that the peer closed fail instead of
// ending the process (OpenSSL writes with plain send(), which raises
// SIGPIPE on POSIX). Call before the first connection.
void ignoreBrokenPipes();

// How many descriptors the process may hold.
int descriptorLimit();

// "A.B.C.D" of a host-order address.
std::string addressText(std::uint32_t hostOrder);

// The system's text for the last failed socket call of this thread.
std::string lastErrorText();

// Whether `host` is an IPv4 or IPv6 address written out, which needs no
// name server.
bool isNumericHost(const std::string& host);

// Whether `host` has an address for a TCP connection to `port`: "" when it
// has, else the system's text (getaddrinfo). Blocks while name servers are
// asked.
std::string lookUp(const std::string& host, int port);

// lookUp() on a thread of its own, so that a name server that does not
// answer holds up neither a loop nor a stop. `done` runs on that thread once
// the answer is in; it must own what it uses (shared_ptr), since it may run
// after the lookup is gone. Destroyed before its answer, a lookup leaves its
// thread to end by itself (when the system gives up on the name servers) and
// drops the answer; destroyed after it, it joins its thread.
class HostLookup {
 public:
  HostLookup(const std::string& host, int port, std::function<void()> done);
  ~HostLookup();
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;
  bool finished() const;
  // After finished(): lookUp()'s answer.
  std::string error() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

// The sockets the loop waits for, rebuilt before each wait.
class PollSet {
 public:
  PollSet();
  ~PollSet();
  void clear();
  // Adds a socket; returns its index for the queries below.
  std::size_t add(Socket s, bool read, bool write);
  // Waits up to timeoutMs (-1: no limit); false on an error other than a signal.
  bool wait(int timeoutMs);
  bool readable(std::size_t i) const;  // also true after a hang-up or an error
  bool writable(std::size_t i) const;

 private:
  struct Entries;
  std::unique_ptr<Entries> e_;
};

// Wakes a loop from other threads: wake() makes the loop's wait return
// (its socket is readable) until drain(). Every wake writes its byte: a
// wake can never be lost. A pipe on POSIX; on Windows, where WSAPoll waits
// for sockets only, a connected pair of loopback sockets.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool ok() const;
  Socket socket() const;
  void wake();
  void drain();

 private:
  Socket read_ = kNoSocket;
  Socket write_ = kNoSocket;
};

}  // namespace gw::net
