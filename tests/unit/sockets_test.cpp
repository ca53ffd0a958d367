// Bounded socket operations against small loopback peers, and the Winsock
// error numbers the platform layer reports.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "library_fixture.h"
#include "os.h"
#include "platform/system.h"
#include "transport/sockets.h"

namespace qvx::test {
namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A loopback port on which nothing listens.
std::uint16_t closedPort() {
  const net::Socket s = net::openTcp();
  net::bindTo(s, net::makeAddress(127, 0, 0, 1, 0));
  net::Address a{};
  net::localAddress(s, &a);
  net::closeSocket(s);
  return net::portOf(a);
}

// A listener whose accept queue is full: the system drops further
// connection requests, so a connect to it stays pending until the time runs
// out, or until the listener is closed and a retransmitted request is
// refused (about 1 s after the first).
class SilentListener {
 public:
  explicit SilentListener(const std::uint8_t ip[4] = nullptr, std::uint16_t port = 0) {
    static constexpr std::uint8_t kLoopback[4] = {127, 0, 0, 1};
    listener_ = net::openTcp();
    net::setReuseAddress(listener_, 1);
    EXPECT_EQ(net::bindTo(listener_, net::makeAddress(ip ? ip : kLoopback, port)), 0);
    EXPECT_EQ(sim::os::listenOn(listener_, 0), 0);
    net::localAddress(listener_, &at_);
    for (int i = 0; i < 8; ++i) {
      const net::Socket f = net::openTcp();
      const int result = net::connectBounded(f, at_, 100);
      fillers_.push_back(f);
      if (result != 0) break;  // this one was dropped: the queue is full
    }
  }
  ~SilentListener() { close(); }
  void close() {
    for (net::Socket f : fillers_) net::closeSocket(f);
    fillers_.clear();
    if (listener_ != net::kInvalidSocket) net::closeSocket(listener_);
    listener_ = net::kInvalidSocket;
  }
  std::uint16_t port() const { return net::portOf(at_); }

 private:
  net::Socket listener_ = net::kInvalidSocket;
  net::Address at_{};
  std::vector<net::Socket> fillers_;
};

// A blocking call on a thread of its own, for waits that a test must see
// still running before it ends them.
class Pending {
 public:
  explicit Pending(std::function<int()> call)
      : start_(Clock::now()), thread_([this, call] {
          result_ = call();
          took_ = msSince(start_);
          done_ = true;
        }) {}
  ~Pending() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  int result() const { return result_; }
  long long took() const { return took_; }

 private:
  Clock::time_point start_;
  std::atomic<bool> done_{false};
  int result_ = 0;
  long long took_ = 0;
  std::thread thread_;
};

class SocketsTest : public LibraryTest {
 protected:
  // Opens slot 0's connection to the peer through openDataConnection.
  net::Socket open(const LoopbackPeer& peer, int timeoutMs = 1000) {
    DeviceRecord& r = foundSlot(0);
    r.timeoutMs = timeoutMs;
    net::Socket s = net::kInvalidSocket;
    EXPECT_EQ(openDataConnection(&s, 0, peer.port()), 1);
    EXPECT_EQ(lastError(), 0);
    return s;
  }
};

TEST_F(SocketsTest, RefusedConnectGives10061AndLeavesNothingOpen) {
  foundSlot(0);
  net::Socket s = 12345;
  EXPECT_EQ(openDataConnection(&s, 0, closedPort()), 0);
  EXPECT_EQ(lastError(), 10061);
  EXPECT_EQ(s, net::kInvalidSocket);
}

TEST_F(SocketsTest, UnansweredConnectTimesOutWith10060) {
  // A listener whose accept queue is full drops further connection requests.
  const net::Socket listener = net::openTcp();
  ASSERT_EQ(net::bindTo(listener, net::makeAddress(127, 0, 0, 1, 0)), 0);
  ASSERT_EQ(sim::os::listenOn(listener, 0), 0);
  net::Address at{};
  net::localAddress(listener, &at);
  std::vector<net::Socket> fillers;
  for (int i = 0; i < 8; ++i) {
    const net::Socket f = net::openTcp();
    net::connectBounded(f, at, 100);
    fillers.push_back(f);
  }
  DeviceRecord& r = foundSlot(0);
  r.timeoutMs = 300;
  net::Socket s = net::kInvalidSocket;
  const auto start = Clock::now();
  EXPECT_EQ(openDataConnection(&s, 0, net::portOf(at)), 0);
  EXPECT_EQ(lastError(), 10060);
  EXPECT_GE(msSince(start), 250);
  EXPECT_LT(msSince(start), 3000);
  for (net::Socket f : fillers) net::closeSocket(f);
  net::closeSocket(listener);
}

TEST_F(SocketsTest, ConnectedSocketIsBlockingWithTimeouts) {
  LoopbackPeer peer([](net::Socket) { sleepMs(600); });
  const net::Socket s = open(peer, 200);
  char byte;
  const auto start = Clock::now();
  EXPECT_EQ(net::receiveBytes(s, &byte, 1), -1);
  EXPECT_EQ(net::lastError(), 10060) << "a blocking receive that runs into its timeout";
  EXPECT_GE(msSince(start), 150);
  net::closeSocket(s);
}

TEST_F(SocketsTest, ReceiveExactGathersPiecesWithOnePause) {
  LoopbackPeer peer([](net::Socket s) {
    sendText(s, "a");
    sleepMs(30);
    sendText(s, "bcd");
    sleepMs(200);
  });
  const net::Socket s = open(peer);
  sleepMs(10);
  char buffer[4] = {};
  EXPECT_EQ(receiveExact(s, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  net::closeSocket(s);
}

TEST_F(SocketsTest, ReceiveExactGivesUpAfter100EmptyReceivesLeavingLastError) {
  LoopbackPeer peer([](net::Socket s) { sendText(s, "x"); });
  const net::Socket s = open(peer);
  setLastError(4321);
  char buffer[4];
  const auto start = Clock::now();
  EXPECT_EQ(receiveExact(s, buffer, 4), 0);
  EXPECT_EQ(lastError(), 4321);
  EXPECT_GE(msSince(start), 900) << "100 pauses of 10 ms";
  EXPECT_LT(msSince(start), 5000);
  net::closeSocket(s);
}

TEST_F(SocketsTest, SilentPeerMakesReceiveExactFailWithTimeout) {
  LoopbackPeer peer([](net::Socket) { sleepMs(500); });
  const net::Socket s = open(peer, 150);
  char buffer[2];
  EXPECT_EQ(receiveExact(s, buffer, 2), 0);
  EXPECT_EQ(lastError(), 10060);
  net::closeSocket(s);
}

TEST_F(SocketsTest, DrainDiscards10000WaitingBytesAndReturnsQuickly) {
  LoopbackPeer peer([](net::Socket s) {
    const std::string bulk(10000, 'z');
    sendText(s, bulk);
    sleepMs(400);
    sendText(s, "!");
    sleepMs(200);
  });
  const net::Socket s = open(peer);
  sleepMs(100);
  const auto start = Clock::now();
  drainInput(s);
  EXPECT_LT(msSince(start), 350) << "well before the peer's last byte, 500 ms after the bulk";
  char byte = 0;
  EXPECT_EQ(receiveExact(s, &byte, 1), 1);
  EXPECT_EQ(byte, '!') << "nothing of the 10000 bytes is left";
  net::closeSocket(s);
}

TEST_F(SocketsTest, DrainOfAFloodingPeerEnds) {
  LoopbackPeer peer([](net::Socket s) {
    const std::string bulk(4096, 'f');
    const auto start = Clock::now();
    while (msSince(start) < 3000 && net::sendBytes(s, bulk.data(), 4096) > 0) {
    }
  });
  const net::Socket s = open(peer);
  sleepMs(50);
  const auto start = Clock::now();
  drainInput(s);
  EXPECT_LT(msSince(start), 2500);
  net::closeSocket(s);
}

TEST_F(SocketsTest, WaitForTextInOneBurstAndAcrossATimeout) {
  LoopbackPeer peer([](net::Socket s) {
    sendText(s, "*** menu ***\r\n1 Channel\r\nYour choice ?");
    sleepMs(400);
    sendText(s, "Your ch");
    sleepMs(400);  // the receive timeout ends this burst
    sendText(s, "oice ?");
    sleepMs(400);
  });
  const net::Socket s = open(peer, 250);
  EXPECT_EQ(waitForText(s, "Your choice"), 1) << "after other text in the same burst";
  EXPECT_EQ(waitForText(s, "Your choice"), 0)
      << "a text split across bursts is not found; the empty burst after it ends the wait";
  net::closeSocket(s);
}

TEST_F(SocketsTest, WaitForTextFindsTheTextInALaterBurst) {
  LoopbackPeer peer([](net::Socket s) {
    sendText(s, "Press Enter");
    sleepMs(400);
    sendText(s, std::string("junk\0Your choice", 16));
    sleepMs(400);
  });
  const net::Socket s = open(peer, 250);
  EXPECT_EQ(waitForText(s, "Your choice"), 1) << "burst ends at the zero byte; found after it";
  net::closeSocket(s);
}

TEST_F(SocketsTest, WaitForTextOnASilentOrClosedConsoleFails) {
  LoopbackPeer silent([](net::Socket) { sleepMs(400); });
  net::Socket s = open(silent, 150);
  EXPECT_EQ(waitForText(s, "Press Enter"), 0);
  EXPECT_EQ(net::lastError(), 10060);
  net::closeSocket(s);
  LoopbackPeer closing([](net::Socket) {});
  s = open(closing, 1000);
  EXPECT_EQ(waitForText(s, "Press Enter"), 0);
  net::closeSocket(s);
}

TEST(TextWaitTest, LongBurstsAreSearchedWithoutLosingAStraddlingText) {
  const std::string text = "Parameters stored ...";
  for (std::size_t at : {0u, 100u, 240u, 250u, 254u, 255u, 300u, 1000u}) {
    TextWait wait(text.c_str());
    std::string burst(at, 'x');
    burst += text;
    burst += std::string(50, 'y');
    TextWait::Step step = TextWait::kContinue;
    for (char c : burst) {
      step = wait.onByte(static_cast<std::uint8_t>(c));
      if (step != TextWait::kContinue) break;
    }
    if (step == TextWait::kContinue) step = wait.onBurstEnd();
    EXPECT_EQ(step, TextWait::kFound) << "text at offset " << at;
  }
}

TEST(TextWaitTest, EndlessBurstWithoutTheTextGivesUp) {
  TextWait wait("Your choice");
  long bytes = 0;
  TextWait::Step step = TextWait::kContinue;
  while (step == TextWait::kContinue && bytes < 10000000) {
    step = wait.onByte('a' + static_cast<std::uint8_t>(bytes % 26));
    ++bytes;
  }
  EXPECT_EQ(step, TextWait::kGiveUp);
  EXPECT_LT(bytes, 100000);
}

TEST(TextWaitTest, EmptyBurstEndsTheWait) {
  TextWait wait("Your choice");
  EXPECT_EQ(wait.onBurstEnd(), TextWait::kGiveUp);
  TextWait other("Your choice");
  for (char c : std::string("menu")) other.onByte(static_cast<std::uint8_t>(c));
  EXPECT_EQ(other.onBurstEnd(), TextWait::kContinue);
  EXPECT_EQ(other.onBurstEnd(), TextWait::kGiveUp);
}

TEST_F(SocketsTest, WaitForSetupPortRetriesUntilTheConsoleAccepts) {
  const RealPauses real;  // the console's absence is counted in whole pauses
  // The console is on port 9999 of the slot's address; use a loopback address
  // of its own so that nothing else listens there.
  const std::uint8_t ip[4] = {127, 0, 0, 77};
  DeviceRecord& r = foundSlot(0);
  r.address = net::makeAddress(ip, 30718);
  std::unique_ptr<LoopbackPeer> console;
  std::thread later([&] {
    sleepMs(2200);
    console = std::make_unique<LoopbackPeer>([](net::Socket) {}, ip, kSetupConsolePort);
  });
  const auto start = Clock::now();
  EXPECT_EQ(waitForSetupPort(0), 1);
  const long long took = msSince(start);
  later.join();
  EXPECT_GE(took, 2000);
  EXPECT_LT(took, 4500) << "about the third attempt";
}

TEST_F(SocketsTest, OversizedDatagramGives10040) {
  const net::Socket rx = net::openUdp();
  ASSERT_EQ(net::bindTo(rx, net::makeAddress(127, 0, 0, 1, 0)), 0);
  net::Address at{};
  net::localAddress(rx, &at);
  const net::Socket tx = net::openUdp();
  char big[100] = {};
  ASSERT_EQ(net::sendTo(tx, big, sizeof big, at), 100);
  ASSERT_EQ(net::waitReadable(rx, 1, 0), 1);
  char small[30];
  net::Address from{};
  EXPECT_EQ(net::receiveFrom(rx, small, sizeof small, &from), -1);
  EXPECT_EQ(net::lastError(), 10040);
  net::closeSocket(tx);
  net::closeSocket(rx);
}

TEST_F(SocketsTest, UdpReceiveTimeoutGives10060AndNegativeWaitIsInvalid) {
  const net::Socket s = net::openUdp();
  ASSERT_EQ(net::bindTo(s, net::makeAddress(127, 0, 0, 1, 0)), 0);
  net::setReceiveTimeout(s, 100);
  char buffer[8];
  EXPECT_EQ(net::receiveFrom(s, buffer, sizeof buffer, nullptr), -1);
  EXPECT_EQ(net::lastError(), 10060);
  EXPECT_EQ(net::waitReadable(s, 0, -1000), -1);
  EXPECT_EQ(net::lastError(), 10022);
  EXPECT_EQ(net::waitReadable(s, 0, 1000), 0);
  EXPECT_EQ(net::lastError(), 0);
  net::closeSocket(s);
}

// A unit's timeout reaches the system as Winsock takes its DWORD: the int's
// unsigned value, 0 meaning no limit.
TEST_F(SocketsTest, SocketTimeoutsHoldTheUnsignedValueOfTheInt) {
  const struct {
    int ms;
    long long held;
  } cases[] = {
      {150, 150},         {1, 1},           {0, 0},
      {-1, 4294967295LL}, {-2, 4294967294LL}, {INT_MIN, 2147483648LL},
      {INT_MAX, 2147483647LL},
  };
  const net::Socket s = net::openTcp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    ASSERT_EQ(net::setReceiveTimeout(s, c.ms), 0);
    ASSERT_EQ(net::setSendTimeout(s, c.ms), 0);
    // Linux keeps the time in scheduler ticks: a few milliseconds of rounding.
    EXPECT_NEAR(static_cast<double>(socketTimeoutMs(s, true)), static_cast<double>(c.held), 10);
    EXPECT_NEAR(static_cast<double>(socketTimeoutMs(s, false)), static_cast<double>(c.held), 10);
  }
  net::closeSocket(s);
}

// A receive from a silent peer: a positive timeout ends it with 10060; 0 and
// negative timeouts (no limit, and about 49 days) keep it waiting until the
// peer closes.
TEST_F(SocketsTest, ReceiveFromASilentPeerWaitsAsTheTimeoutSays) {
  std::atomic<bool> release{false};
  LoopbackPeer peer([&](net::Socket) {
    for (int i = 0; i < 1000 && !release; ++i) sleepMs(10);
  });
  const int timeouts[] = {200, 0, -1, INT_MIN};
  std::vector<net::Socket> sockets;
  std::vector<std::unique_ptr<Pending>> receives;
  std::vector<int> codes(4, -1);
  for (int i = 0; i < 4; ++i) {
    const net::Socket s = net::openTcp();
    ASSERT_EQ(net::connectBounded(s, peer.address(), 1000), 0);
    ASSERT_EQ(net::setReceiveTimeout(s, timeouts[i]), 0);
    sockets.push_back(s);
    receives.push_back(std::make_unique<Pending>([s, i, &codes] {
      char byte;
      const int n = net::receiveBytes(s, &byte, 1);
      codes[i] = net::lastError();
      return n;
    }));
  }
  sleepMs(700);
  ASSERT_TRUE(receives[0]->done());
  EXPECT_EQ(receives[0]->result(), -1);
  EXPECT_EQ(codes[0], 10060);
  EXPECT_GE(receives[0]->took(), 150);
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(receives[i]->done()) << "timeout " << timeouts[i];
  release = true;
  for (int i = 1; i < 4; ++i) {
    receives[i]->join();
    EXPECT_EQ(receives[i]->result(), 0) << "the peer's close ends the wait; " << timeouts[i];
    EXPECT_LT(receives[i]->took(), 5000);
  }
  for (net::Socket s : sockets) net::closeSocket(s);
}

// The bounded connect waits as WSAWaitForMultipleEvents does with the value:
// 0 not at all, a positive value that long, a negative one without a limit
// of its own (until the request is refused once the listener is gone).
TEST_F(SocketsTest, ConnectToASilentListenerWaitsAsTheTimeoutSays) {
  SilentListener silent;
  const struct {
    int ms;
    bool ends;  // ends on its own with 10060
    long long minMs, maxMs;
  } cases[] = {
      {0, true, 0, 650}, {250, true, 200, 650}, {-1, false, 0, 0}, {-2, false, 0, 0},
      {INT_MIN, false, 0, 0},
  };
  std::vector<std::unique_ptr<Pending>> connects;
  std::vector<int> codes(std::size(cases), -1);
  std::vector<net::Socket> sockets(std::size(cases), net::kInvalidSocket);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    foundSlot(static_cast<int>(i)).timeoutMs = cases[i].ms;
    const std::uint16_t port = silent.port();
    connects.push_back(std::make_unique<Pending>([i, port, &codes, &sockets] {
      const int r = openDataConnection(&sockets[i], static_cast<int>(i), port);
      codes[i] = lastError();
      return r;
    }));
  }
  sleepMs(700);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].ms);
    EXPECT_EQ(connects[i]->done(), cases[i].ends);
    if (!cases[i].ends) continue;
    EXPECT_EQ(connects[i]->result(), 0);
    EXPECT_EQ(codes[i], 10060);
    EXPECT_GE(connects[i]->took(), cases[i].minMs);
    EXPECT_LE(connects[i]->took(), cases[i].maxMs);
  }
  // 0 does not wait: it ends well before the 250 ms wait, whatever both pay
  // for starting (much under Valgrind).
  EXPECT_LT(connects[0]->took() + 150, connects[1]->took());
  silent.close();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].ms);
    connects[i]->join();
    EXPECT_EQ(connects[i]->result(), 0);
    if (!cases[i].ends) {
      EXPECT_EQ(codes[i], 10061) << "refused once the listener was gone";
      EXPECT_LT(connects[i]->took(), 8000);
    }
    if (sockets[i] != net::kInvalidSocket) net::closeSocket(sockets[i]);
  }
}

// The setup console wait: with a timeout of 0 or below, an attempt against a
// console that drops connection requests keeps waiting, and succeeds once a
// console listens there.
TEST_F(SocketsTest, SetupConsoleWaitWithZeroOrNegativeTimeoutHasNoLimitOfItsOwn) {
  const int timeouts[] = {0, -1, INT_MIN};
  std::vector<std::unique_ptr<SilentListener>> silent;
  std::vector<std::unique_ptr<Pending>> waits;
  for (int i = 0; i < 3; ++i) {
    const std::uint8_t ip[4] = {127, 0, 0, static_cast<std::uint8_t>(81 + i)};
    DeviceRecord& r = foundSlot(i);
    r.address = net::makeAddress(ip, 30718);
    r.timeoutMs = timeouts[i];
    silent.push_back(std::make_unique<SilentListener>(ip, kSetupConsolePort));
    waits.push_back(std::make_unique<Pending>([i] { return waitForSetupPort(i); }));
  }
  sleepMs(700);
  std::vector<std::unique_ptr<LoopbackPeer>> consoles;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(waits[i]->done()) << "timeout " << timeouts[i];
    silent[i]->close();
    const std::uint8_t ip[4] = {127, 0, 0, static_cast<std::uint8_t>(81 + i)};
    consoles.push_back(std::make_unique<LoopbackPeer>([](net::Socket) {}, ip, kSetupConsolePort));
  }
  for (int i = 0; i < 3; ++i) {
    waits[i]->join();
    EXPECT_EQ(waits[i]->result(), 1) << "timeout " << timeouts[i];
    EXPECT_LT(waits[i]->took(), 8000);
  }
}

// Every failed attempt is followed by its pause, the last included: 20
// refused attempts take 20 pauses (20 s at full length).
TEST_F(SocketsTest, SetupConsoleWaitPausesAfterEveryFailedAttempt) {
  const std::uint8_t ip[4] = {127, 0, 0, 79};
  DeviceRecord& r = foundSlot(0);
  r.address = net::makeAddress(ip, 30718);
  setLastError(0);
  const auto start = Clock::now();
  EXPECT_EQ(waitForSetupPort(0), 0);
  const long long took = msSince(start);
  EXPECT_EQ(lastError(), 10061);
  const int pauses = 20 * pauseLengthMs(1000);
  EXPECT_GE(took, pauses - 50);  // 19 pauses: the last one was skipped
  EXPECT_LT(took, pauses + 6000);
}

}  // namespace
}  // namespace qvx::test
