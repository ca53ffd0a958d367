// Shared helpers of the test suites: a temporary current directory per test,
// the trace log's lines, code page 932 texts, the private-namespace guard and
// a small loopback TCP peer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace qvx::test {

// Runs each test in a fresh temporary directory (the trace log is written to
// the current directory) and returns to the previous one afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Lines of QuorvexLog.csv, each checked for the "date,time,text\r\n" form;
  // returns the texts.
  std::vector<std::string> logTexts() const;
  // The raw bytes of a file in the test's directory ("" when it does not exist).
  std::string fileText(const std::string& name) const;
  // The raw bytes of QuorvexLog.csv ("" when it does not exist).
  std::string logBytes() const { return fileText("QuorvexLog.csv"); }
  bool logExists() const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path dir_;
};

// The UTF-8 text converted to code page 932 (iconv on POSIX, the system's
// code page tables on Windows).
std::string cp932(const std::string& utf8);

// One row of the list of error texts (bindings/python/quorvex/error_messages.tsv):
// code, name, English text, the library's original text.
struct MessageRow {
  int code = 0;
  std::string name, english, original;
};

// The rows of the list of error texts (empty when it cannot be read).
std::vector<MessageRow> messageList();

// Whether this process runs in a network namespace that holds only the
// loopback interface, so that broadcasts cannot leave the machine.
bool inPrivateNamespace();

#define QVX_REQUIRE_PRIVATE_NAMESPACE()                                                    \
  do {                                                                                     \
    if (!::qvx::test::inPrivateNamespace()) {                                              \
      FAIL() << "this test broadcasts and must run inside a private network namespace " \
                "(unshare -n; see scripts/test)";                                          \
    }                                                                                      \
  } while (0)

// Open descriptors of this process (Linux; -1 where it cannot be told).
int openDescriptorCount();

// Runs fn on a new thread whose stack is `bytes` long and waits for it;
// false when such a thread cannot be made.
bool runWithStack(std::size_t bytes, const std::function<void()>& fn);

// Holds the socket layer started for its lifetime (one counted startup and
// its cleanup), for test code that opens sockets of its own.
class SocketLayer {
 public:
  SocketLayer() { net::startup(); }
  ~SocketLayer() { net::cleanup(); }
  SocketLayer(const SocketLayer&) = delete;
  SocketLayer& operator=(const SocketLayer&) = delete;
};

// A TCP listener on 127.0.0.1 (ephemeral port) whose accepted connections are
// handed to a handler on a thread of their own. Stops and joins on destruction.
class LoopbackPeer {
 public:
  using Handler = std::function<void(net::Socket)>;
  explicit LoopbackPeer(Handler handler, const std::uint8_t ip[4] = nullptr,
                        std::uint16_t port = 0);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::uint16_t port() const { return port_; }
  net::Address address() const;
  int accepted() const { return accepted_.load(); }

 private:
  void run();

  SocketLayer sockets_;  // first: started before the listener opens, stopped after
  Handler handler_;
  net::Socket listener_ = net::kInvalidSocket;
  std::uint8_t ip_[4] = {127, 0, 0, 1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// The receive (or send) timeout that the system holds for s, in
// milliseconds, read back with getsockopt; -1 when it cannot be read.
long long socketTimeoutMs(net::Socket s, bool receive);

// Sends all bytes of a text or buffer (test peers).
void sendAll(net::Socket s, const void* data, int length);
inline void sendText(net::Socket s, const std::string& text) {
  sendAll(s, text.data(), static_cast<int>(text.size()));
}
// Reads until length bytes arrived or the peer stops; returns what came.
std::string receiveUpTo(net::Socket s, int length, int timeoutMs);

void sleepMs(int ms);

// One Intel HEX record, upper-case digits, with its checksum (plus
// checksumDelta, to make it wrong) and CR LF.
std::string intelHexRecord(int address, const std::vector<std::uint8_t>& data, int type = 0,
                           int checksumDelta = 0);

}  // namespace qvx::test
