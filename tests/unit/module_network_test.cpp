// Address assignment by broadcast, restart and performance mode on the wire.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "fake_module.h"
#include "library_fixture.h"
#include "transport/config_protocol.h"

namespace qvx::test {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since t on the steady clock, rounded down, so a change of the system time
// during a run cannot upset the duration limits below.
long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class ModuleNetworkTest : public LibraryTest {
 protected:
  // Points slot 0 at the module without opening a tunnel. Only the first two characters of type
  // are used, and the 300 ms timeout keeps the unanswered exchanges short.
  DeviceRecord& unitAt(FakeModule& module, const char* type = "X6") {
    DeviceRecord& r = foundSlot(0);
    r.address = module.address();
    net::formatDotted(module.ip(), r.ipText);
    r.firmType[0] = type[0];
    r.firmType[1] = type[1];
    r.timeoutMs = 300;
    return r;
  }
  // Slot 0 at the module with its tunnel open.
  void connectTunnel(FakeModule& module, const char* type = "X6") {
    // connectSlot comes first because it fills the slot for the tunnel peer; the lines after it
    // redirect the configuration traffic to the fake module while the tunnel stays on tunnel_.
    connectSlot(0, tunnel_->port());
    DeviceRecord& r = gTable[0];
    r.address = module.address();
    r.firmType[0] = type[0];
    r.firmType[1] = type[1];
    r.timeoutMs = 300;
  }
  void SetUp() override {
    LibraryTest::SetUp();
    // The peer waits for a byte that these tests do not send, which holds the tunnel open until
    // the library closes it or 3 seconds pass.
    tunnel_ = std::make_unique<LoopbackPeer>([](net::Socket s) { receiveUpTo(s, 1, 3000); });
  }
  void TearDown() override {
    // The library lets go of its sockets before the peer at the other end of the tunnel is
    // destroyed.
    QuorvexEnd();
    tunnel_.reset();
    LibraryTest::TearDown();
  }
  std::unique_ptr<LoopbackPeer> tunnel_;
};

TEST_F(ModuleNetworkTest, ResetSendsTheRestartMessageAndLeavesTheUnitDisconnected) {
  // The last byte of the message follows the second character of the type ('6' is 0x36, 'Q' is
  // 0x51), while the byte before it is 0x58 in both rows, even for the type that starts with an
  // underscore.
  const struct {
    const char* type;
    Bytes message;
  } cases[] = {
      {"X6", {0x00, 0x00, 0x03, 0x58, 0x36}},
      {"_Q", {0x00, 0x00, 0x03, 0x58, 0x51}},
  };
  for (const auto& c : cases) {
    FakeModule module(81);
    connectTunnel(module, c.type);
    // A fresh log file for each round, and logging on only after the tunnel is up, so the
    // comparison below sees nothing but the lines of the reset itself.
    std::filesystem::remove(dir() / "QuorvexLog.csv");
    logAll();
    ASSERT_EQ(QuorvexReset(0), 1) << c.type;
    EXPECT_EQ(lastError(), 0);
    EXPECT_EQ(gTable[0].connected, 0);
    // The module records datagrams on its own side, so the message may show up a little after the
    // call returns; wait up to half a second for it.
    for (int i = 0; i < 50 && module.datagrams().empty(); ++i) sleepMs(10);
    EXPECT_EQ(module.datagrams(), std::vector<Bytes>{c.message}) << c.type;
    // The close lines lie between the name and the result of the reset, which shows that the
    // tunnel is closed as part of the call.
    EXPECT_EQ(logTexts(), (std::vector<std::string>{"QuorvexReset", "QuorvexClose",
                                                    "QuorvexClose:0", "QuorvexReset:0"}));
  }
}

TEST_F(ModuleNetworkTest, PerformanceMessagePauseAndPolls) {
  // Any nonzero enable is expected to become 0x80: 7 is passed to show that the value itself is
  // not copied. The last column is how many setup queries the module ignores before it answers.
  const struct {
    int enable;
    std::uint8_t byte87;
    int unansweredPolls;
  } cases[] = {{7, 0x80, 2}, {0, 0x00, 0}};
  for (const auto& c : cases) {
    FakeModule module(82);
    module.answer(CFG_SET_PERFORMANCE, {0, 0, 0, 0xC3});
    module.answer(CFG_GET_SETUP, Bytes(124, 0x11), c.unansweredPolls);
    connectTunnel(module);
    std::filesystem::remove(dir() / "QuorvexLog.csv");
    logAll();
    const auto start = Clock::now();
    ASSERT_EQ(QuorvexSetPerformance(0, c.enable), 1) << c.enable;
    const long long took = msSince(start);
    EXPECT_EQ(lastError(), 0);
    EXPECT_EQ(gTable[0].connected, 0);
    // The pause after the acknowledgement may be scaled for tests, so its length is asked for
    // here, while each unanswered poll is counted as a full second. With two of them the call has
    // to take between pause + 1950 and pause + 2900 ms.
    const int pause = pauseLengthMs(2000);
    EXPECT_GE(took, pause + 1000 * c.unansweredPolls - 50);
    EXPECT_LT(took, pause + 1000 * c.unansweredPolls + 900);
    const auto got = module.datagrams();
    // One performance message, the ignored queries and the one that is answered: 4 datagrams for
    // two ignored queries, 2 for none.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(2 + c.unansweredPolls));
    Bytes message(88, 0);
    // The message is 88 bytes long and zero except for the command in byte 3 and the switch in
    // byte 87.
    message[3] = 0xC3;
    message[87] = c.byte87;
    EXPECT_EQ(got[0], message);
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], (Bytes{0, 0, 0, 0xF8}));
    // The result line carries the argument as passed, 7 and not 1 or 0x80.
    const std::string result = "QuorvexSetPerformance:0:" + std::to_string(c.enable);
    EXPECT_EQ(logTexts(), (std::vector<std::string>{"QuorvexSetPerformance", "QuorvexClose",
                                                    "QuorvexClose:0", result}));
  }
}

TEST_F(ModuleNetworkTest, UnacknowledgedPerformanceMessageFailsWithTheTimeout) {
  FakeModule module(83);
  // Setup queries would be answered here, so a failure can only come from the missing
  // acknowledgement of the performance message.
  module.answer(CFG_GET_SETUP, Bytes(124, 0));
  connectTunnel(module);
  const auto start = Clock::now();
  EXPECT_EQ(QuorvexSetPerformance(0, 1), 0);
  // 10060 is the Winsock code for a timed-out operation.
  EXPECT_EQ(lastError(), 10060);
  EXPECT_LT(msSince(start), 1500) << "no pause and no polls without an acknowledgement";
  EXPECT_EQ(gTable[0].connected, 0) << "disconnected also when it fails";
  // A single datagram also shows that the unacknowledged message is not sent again.
  EXPECT_EQ(module.datagrams().size(), 1u);
}

TEST_F(ModuleNetworkTest, SilentModuleFailsWith6AfterFifteenPolls) {
  FakeModule module(84);
  module.answer(CFG_SET_PERFORMANCE, {0, 0, 0, 0xC3});
  // No tunnel is opened, so the descriptor count is not disturbed by a connection that the call
  // would close.
  unitAt(module);
  const int before = openDescriptorCount();
  const auto start = Clock::now();
  EXPECT_EQ(QuorvexSetPerformance(0, 1), 0);
  const long long took = msSince(start);
  EXPECT_EQ(lastError(), 6);
  // Each poll lasts a full second although the slot's own timeout is 300 ms; with that timeout 15
  // polls would be over in 4.5 seconds and miss this limit.
  EXPECT_GE(took, pauseLengthMs(2000) + 15 * 1000 - 100);
  EXPECT_LT(took, pauseLengthMs(2000) + 15 * 1000 + 2000);
  const auto got = module.datagrams();
  ASSERT_EQ(got.size(), 16u) << "the message and 15 setup-record queries";
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], (Bytes{0, 0, 0, 0xF8}));
  // A negative count means that descriptors could not be counted here, and the leak check is left
  // out.
  if (before >= 0) {
    EXPECT_EQ(openDescriptorCount(), before);
  }
}

TEST_F(ModuleNetworkTest, FoundUnitChecksComeFirst) {
  foundSlot(0);
  using Export = int (*)(int);
  // Lambdas without captures convert to plain function pointers, which lets exports with different
  // parameter lists share one table. The extra arguments are ordinary values, so the index is what
  // gets refused.
  const struct {
    const char* name;
    Export call;
  } exports[] = {
      {"QuorvexReset", [](int i) { return QuorvexReset(i); }},
      {"QuorvexSetPerformance", [](int i) { return QuorvexSetPerformance(i, 1); }},
      {"QuorvexSetXPortDefault", [](int i) { return QuorvexSetXPortDefault(i); }},
      {"QuorvexSetCPMode", [](int i) { return QuorvexSetCPMode(i, 5, 7, 9, 0); }},
      {"QuorvexSetSerialParameter",
       [](int i) { return QuorvexSetSerialParameter(i, 9600, 8, 0, 1, 0, 10001); }},
  };
  for (const auto& e : exports) {
    // Only slot 0 is found, so 1 and 256 both count as beyond the found units and give 3, while a
    // negative index gives 6.
    for (const auto& [index, code] : {std::pair{1, 3}, std::pair{256, 3}, std::pair{-1, 6}}) {
      EXPECT_EQ(e.call(index), 0) << e.name << " " << index;
      EXPECT_EQ(lastError(), code) << e.name << " " << index;
    }
  }
  // Index 0 was valid until now; after QuorvexEnd the same calls report 1, the code for a library
  // that is not initialised.
  QuorvexEnd();
  for (const auto& e : exports) {
    EXPECT_EQ(e.call(0), 0) << e.name;
    EXPECT_EQ(lastError(), 1) << e.name;
  }
}

// Sockets on 0.0.0.0:30718 standing in for modules: each records what the
// broadcasts bring and, when given a MAC, answers the discovery query with a
// search reply after a delay.
class BroadcastModule {
 public:
  // An empty MAC makes a listener that records and stays silent. A MAC may have at most 6 bytes,
  // since it is copied to offset 24 of a 30-byte reply.
  BroadcastModule(Bytes mac, int replyDelayMs) : mac_(std::move(mac)), delayMs_(replyDelayMs) {
    socket_ = net::openUdp();
    // Has to be set before the bind: two of these objects share port 30718 in one test, and the
    // second bind would otherwise be refused.
    net::setReuseAddress(socket_, 1);
    if (net::bindTo(socket_, net::makeAddress(0, 0, 0, 0, 30718)) != 0) {
      // A constructor cannot use the fatal ASSERT macros, so a failed bind is recorded as a test
      // failure and construction goes on.
      ADD_FAILURE() << "cannot bind 0.0.0.0:30718: " << net::lastError();
    }
    thread_ = std::thread([this] { run(); });
  }
  // The thread must have ended before the socket is closed, because run() uses it without a lock.
  // The join can last as long as one wait for input plus a pending reply delay.
  ~BroadcastModule() {
    stop_ = true;
    thread_.join();
    net::closeSocket(socket_);
  }
  std::vector<Bytes> received() {
    std::lock_guard<std::mutex> g(mutex_);
    return received_;
  }

 private:
  void run() {
    while (!stop_) {
      // A short wait instead of a blocking receive, so that stop_ is looked at again even when no
      // datagram arrives.
      if (net::waitReadable(socket_, 0, 20000) != 1) continue;
      std::uint8_t buffer[256];
      net::Address from{};
      const int n = net::receiveFrom(socket_, buffer, sizeof buffer, &from);
      if (n < 0) continue;
      {
        // The lock covers just the append, and the datagram is stored before the reply delay, so
        // received() neither blocks for that long nor misses a query still waiting for its answer.
        std::lock_guard<std::mutex> g(mutex_);
        received_.push_back(bytesOf(buffer, n));
      }
      // The length is tested first, so buffer[3] is read only from a datagram that really has four
      // bytes. Address messages fail this test and are recorded without an answer.
      if (n == 4 && buffer[3] == CFG_DISCOVER && !mac_.empty()) {
        sleepMs(delayMs_);
        Bytes reply(30, 0);
        reply[8] = 'X';
        reply[9] = '6';
        std::copy(mac_.begin(), mac_.end(), reply.begin() + 24);
        net::sendTo(socket_, reply.data(), 30, from);
      }
    }
  }
  Bytes mac_;
  int delayMs_;
  net::Socket socket_ = net::kInvalidSocket;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Bytes> received_;
};

const Bytes kDiscover = {0, 0, 0, 0xF6};

// Builds the expected 20-byte address message: a 16-byte head ending in the last two MAC bytes,
// which pick the module, then the four address bytes in dotted order.
Bytes ipSetup(std::uint8_t m5, std::uint8_t m6, Bytes ip) {
  Bytes b = {0x00, 0x00, 0x00, 0xFC, 'I', 'P', '-', 'S', 'E', 'T', 'U', 'P', 0x00, 0x00, m5, m6};
  b.insert(b.end(), ip.begin(), ip.end());
  return b;
}

// Waits until the module received n datagrams (at most a second).
std::vector<Bytes> receivedAtLeast(BroadcastModule& m, std::size_t n) {
  // Gives back whatever has arrived when the time is up, which can be fewer or more than n, so
  // callers compare the size or the whole list.
  for (int i = 0; i < 100 && m.received().size() < n; ++i) sleepMs(10);
  return m.received();
}

TEST_F(ModuleNetworkTest, SetIpAddressBroadcastsTheMessage) {
  QVX_REQUIRE_PRIVATE_NAMESPACE();
  BroadcastModule listener({}, 0);
  logAll();
  // The listener does not reply, so success here means that the message was sent, not that a
  // module took the address.
  ASSERT_EQ(QuorvexSetIpAddress(0x12, 0x34, 192, 168, 0, 10), 1);
  EXPECT_EQ(lastError(), 0);
  const auto got = receivedAtLeast(listener, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Bytes{0x00, 0x00, 0x00, 0xFC, 0x49, 0x50, 0x2D, 0x53, 0x45, 0x54,
                           0x55, 0x50, 0x00, 0x00, 0x12, 0x34, 0xC0, 0xA8, 0x00, 0x0A}));
  // The MAC bytes are logged in decimal like the address: 0x12 and 0x34 appear as 18 and 52.
  EXPECT_EQ(logTexts(), (std::vector<std::string>{"QuorvexSetIpAddress",
                                                  "QuorvexSetIpAddress:18:52:192:168:0:10"}));
}

// Neither address export tests initialisation, but their sockets need the
// socket layer, which QuorvexInit starts and the matching QuorvexEnd stops
// (counted once however often QuorvexInit runs). While it is stopped both
// fail with 10093 and open no socket.
TEST_F(ModuleNetworkTest, AddressExportsNeedTheSocketLayerThatQuorvexInitStarts) {
  QVX_REQUIRE_PRIVATE_NAMESPACE();
  tunnel_.reset();  // its own hold on the socket layer would keep it started
  const struct {
    const char* calls;  // after the fixture's QuorvexInit; I = QuorvexInit, E = QuorvexEnd
    bool started;
  } cases[] = {
      {"E", false},    // after the matching QuorvexEnd
      {"IE", false},   // a second QuorvexInit starts nothing a second time
      {"EE", false},   // an unmatched QuorvexEnd
      {"EEI", true},   // ... does not keep the next QuorvexInit from starting it
      {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls);
    // Brings each round to the same start, one QuorvexInit in force, whatever calls the round
    // before it ended with.
    QuorvexEnd();
    ASSERT_EQ(QuorvexInit(), 1);
    for (const char* p = c.calls; *p; ++p) {
      if (*p == 'I') {
        ASSERT_EQ(QuorvexInit(), 1);
      } else {
        QuorvexEnd();
      }
    }
    std::filesystem::remove(dir() / "QuorvexLog.csv");
    logAll();
    if (c.started) {
      BroadcastModule listener({}, 0);
      EXPECT_EQ(QuorvexSetIpAddress(1, 2, 10, 0, 0, 1), 1);
      // Nobody answers within the 50 ms, yet the call succeeds and adds just its discovery query,
      // which makes two datagrams in all.
      EXPECT_EQ(QuorvexFirstFoundSetIpAddress(50, 10, 0, 0, 1), 1);
      EXPECT_EQ(lastError(), 0);
      const auto got = receivedAtLeast(listener, 2);
      ASSERT_EQ(got.size(), 2u) << "IP-SETUP, then the discovery query";
      EXPECT_EQ(got[0].size(), static_cast<std::size_t>(kIpSetupSize));
      EXPECT_EQ(got[1], kDiscover);
      continue;
    }
    const int before = openDescriptorCount();
    EXPECT_EQ(QuorvexSetIpAddress(1, 2, 10, 0, 0, 1), 0);
    EXPECT_EQ(lastError(), 10093);
    // This export reports the failure as -1, where QuorvexSetIpAddress returns 0.
    EXPECT_EQ(QuorvexFirstFoundSetIpAddress(50, 10, 0, 0, 1), -1);
    EXPECT_EQ(lastError(), 10093);
    EXPECT_EQ(openDescriptorCount(), before) << "no socket was opened";
    // A failed call leaves its name in the log but no result line.
    EXPECT_EQ(logTexts(), (std::vector<std::string>{"QuorvexSetIpAddress",
                                                    "QuorvexFirstFoundSetIpAddress"}));
  }
}

TEST_F(ModuleNetworkTest, FirstFoundWithoutAnswerSendsNoAddress) {
  QVX_REQUIRE_PRIVATE_NAMESPACE();
  BroadcastModule listener({}, 0);
  logAll();
  const auto start = Clock::now();
  ASSERT_EQ(QuorvexFirstFoundSetIpAddress(300, 10, 1, 2, 3), 1);
  const long long took = msSince(start);
  EXPECT_GE(took, 280);
  EXPECT_LT(took, 1500);
  // Time for a stray datagram to arrive, since the comparison below must also show that nothing
  // follows the query.
  sleepMs(100);
  EXPECT_EQ(listener.received(), std::vector<Bytes>{kDiscover}) << "no probe, no IP-SETUP";
  EXPECT_EQ(logTexts(), (std::vector<std::string>{"QuorvexFirstFoundSetIpAddress",
                                                  "QuorvexFirstFoundSetIpAddress:300:10:1:2:3"}));
}

TEST_F(ModuleNetworkTest, FirstFoundAddressesOnlyTheFirstReply) {
  QVX_REQUIRE_PRIVATE_NAMESPACE();
  BroadcastModule first({0x00, 0x20, 0x4A, 0x01, 0xAB, 0xCD}, 0);
  // The late reply falls inside the 500 ms wait and restarts it: the call ends near 300 + 500 ms.
  // Without the restart it would end near 500 ms and miss the lower limit below.
  BroadcastModule second({0x00, 0x20, 0x4A, 0x02, 0x11, 0x22}, 300);
  logAll();
  const int before = openDescriptorCount();
  const auto start = Clock::now();
  ASSERT_EQ(QuorvexFirstFoundSetIpAddress(500, 192, 168, 1, 77), 1);
  const long long took = msSince(start);
  EXPECT_GE(took, 300 + 480) << "waitMs after the last reply";
  EXPECT_LT(took, 300 + 500 + 1000);
  // 0xAB and 0xCD end the MAC of the first module. Both sockets get this message because it is
  // broadcast; the MAC bytes in it decide which module is meant.
  const Bytes expected = ipSetup(0xAB, 0xCD, {192, 168, 1, 77});
  for (BroadcastModule* m : {&first, &second}) {
    EXPECT_EQ(receivedAtLeast(*m, 2), (std::vector<Bytes>{kDiscover, expected}));
  }
  // The address is sent through QuorvexSetIpAddress, whose two lines therefore appear inside those
  // of the outer call, with 0xAB and 0xCD as 171 and 205.
  EXPECT_EQ(logTexts(),
            (std::vector<std::string>{"QuorvexFirstFoundSetIpAddress", "QuorvexSetIpAddress",
                                      "QuorvexSetIpAddress:171:205:192:168:1:77",
                                      "QuorvexFirstFoundSetIpAddress:500:192:168:1:77"}));
  if (before >= 0) {
    EXPECT_EQ(openDescriptorCount(), before);
  }
}

}  // namespace
}  // namespace qvx::test
