// Bounded socket operations against small loopback peers, and the Winsock
// error numbers the platform layer reports.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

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
  EXPECT_LT(msSince(start), 150);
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

}  // namespace
}  // namespace qvx::test
