// Hostile peers: what arrives on the wire must never crash the library,
// hang it, grow a table past its end, leak a socket (the fixture counts the
// descriptors after every test) or make a failure look like a success.
// Each case is a simulated unit with a fault, a stray sender, or a small raw
// peer in the place of one of a unit's services.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "e2e_fixture.h"

namespace qvx::test {
namespace {

using sim::Fault;
using sim::Service;
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string ipOf(int slot) {
  char ip[16] = {};
  QuorvexGetIpAddress(slot, ip);
  return ip;
}

// A raw TCP peer in the place of one of a unit's services (the unit's own
// listener closed first): it talks without end for as long as `talking` is
// set, then hands the connection to `after` (if any). Whatever the library
// sends it is recorded. Sends are bounded, so the peer always notices when
// to stop.
class TalkingPeer {
 public:
  TalkingPeer(const sim::Unit& unit, Service service, std::uint8_t fill,
              std::function<void(net::Socket, TalkingPeer&)> after = {})
      : fill_(fill),
        after_(std::move(after)),
        peer_([this](net::Socket s) { serve(s); }, unit.endpoint(service).ip,
              unit.endpoint(service).port) {}
  ~TalkingPeer() { stop(); }

  void stopTalking() { talking_ = false; }
  void stop() {
    talking_ = false;
    stop_ = true;
  }
  bool stopped() const { return stop_; }
  int accepted() const { return peer_.accepted(); }
  long long bytesSent() const { return sent_; }
  std::string received() {
    std::lock_guard<std::mutex> g(mutex_);
    return received_;
  }
  void record(const char* data, int n) {
    std::lock_guard<std::mutex> g(mutex_);
    received_.append(data, static_cast<std::size_t>(n));
  }

 private:
  void serve(net::Socket s) {
    net::setSendTimeout(s, 50);
    const std::string chunk(16384, static_cast<char>(fill_));
    while (talking_ && !stop_) {
      const int n = net::sendBytes(s, chunk.data(), static_cast<int>(chunk.size()));
      if (n > 0) sent_ += n;
      if (n < 0 && net::lastError() != net::kErrTimedOut) return;  // the library hung up
      while (net::waitReadable(s, 0, 0) == 1) {
        char in[256];
        const int got = net::receiveBytes(s, in, sizeof in);
        if (got <= 0) return;
        record(in, got);
      }
    }
    if (after_ && !stop_) after_(s, *this);
  }

  const std::uint8_t fill_;
  std::function<void(net::Socket, TalkingPeer&)> after_;
  std::atomic<bool> talking_{true};
  std::atomic<bool> stop_{false};
  std::atomic<long long> sent_{0};
  std::mutex mutex_;
  std::string received_;
  LoopbackPeer peer_;  // last: joined first
};

class RobustPeersTest : public E2eTest {};

// Stray datagrams of every size hit the search socket while the search
// collects replies. Oversized ones are dropped, small ones taken as replies
// (and dropped again when their sender answers no settings query), and the
// search ends once the quiet time passes without a datagram.
TEST_F(RobustPeersTest, SearchEndsAfterAStormOfStrayAndOversizedDatagrams) {
  auto a = addUnit();
  auto b = addUnit();
  startUnits();
  std::atomic<int> found{-2};
  std::atomic<long long> tookMs{0};
  std::thread searcher([&] {
    const auto start = Clock::now();
    found = QuorvexSearch(300);
    tookMs = msSince(start);
  });
  // Joined on every way out, a failed assertion included.
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joiner{searcher};
  // Where the discovery came from is the library's search socket.
  ASSERT_TRUE(a.waitForDatagrams(1, 3000));
  const sim::Endpoint library = a.datagrams().front().from;
  sim::hostile::UdpFlood oversized;
  sim::hostile::UdpFlood justTooLong;
  ASSERT_TRUE(oversized.start(library, sim::hostile::junk(1400), 2));
  ASSERT_TRUE(justTooLong.start(library, sim::hostile::junk(31, 0x11), 3));
  EXPECT_EQ(sim::hostile::sendDatagrams(library, sim::hostile::junk(12, 0x22), 3, 20), 3);
  EXPECT_EQ(sim::hostile::sendDatagrams(library, {}, 1), 1);  // an empty datagram
  // The storm lasts 600 ms, and longer until 200 datagrams went out (a busy
  // machine sends them more slowly).
  const auto stormStart = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    if (msSince(stormStart) >= 600 && oversized.sent() + justTooLong.sent() > 200) break;
    sleepMs(10);
  }
  oversized.stop();
  justTooLong.stop();
  const long long stormMs = msSince(stormStart);
  searcher.join();
  EXPECT_GT(oversized.sent() + justTooLong.sent(), 200);
  EXPECT_GE(tookMs.load(), stormMs + 300) << "every datagram restarts the quiet time";
  EXPECT_LT(tookMs.load(), stormMs + 7400);
  ASSERT_EQ(found.load(), 2) << "the strays answer no settings query";
  EXPECT_EQ(code(), 7) << "the strays were dropped";
  const std::string ips[2] = {ipOf(0), ipOf(1)};
  EXPECT_TRUE((ips[0] == a.ipText() && ips[1] == b.ipText()) ||
              (ips[0] == b.ipText() && ips[1] == a.ipText()))
      << ips[0] << " " << ips[1];
}

// More than 256 units answer: the table keeps 256, the replies after them
// are read and dropped, and every unit kept is read in full.
TEST_F(RobustPeersTest, MoreThan256UnitsFillTheTableAndNoMore) {
  const std::vector<sim::Unit> units = network().addUnits(260);
  startUnits();
  const auto start = Clock::now();
  ASSERT_EQ(search(1000), 256);
  EXPECT_LT(msSince(start), 20000);
  EXPECT_EQ(code(), 0);
  std::set<std::string> ips;
  for (int i = 0; i < 256; ++i) ips.insert(ipOf(i));
  EXPECT_EQ(ips.size(), 256u) << "256 different units";
  int port = 0, unused = 0;
  ASSERT_EQ(QuorvexGetSerialParameter(255, &unused, &unused, &unused, &unused, &unused, &port), 1);
  EXPECT_EQ(port, 10001) << "the last slot's settings were read";
  EXPECT_EQ(QuorvexGetSerialParameter(256, &unused, &unused, &unused, &unused, &unused, &port), 0);
  EXPECT_EQ(code(), 3);
  EXPECT_EQ(QuorvexConnectDirect(units.back().ipText().c_str(), 200), -1);
  EXPECT_EQ(code(), 8);
}

// Units that answer the discovery again and again: far more than 256
// replies. The table keeps 256 and the search still ends after its quiet
// time; the full table then refuses a masquerade connect.
TEST_F(RobustPeersTest, RepeatedRepliesFillTheTableAndNoMore) {
  auto a = addUnit();
  auto b = addUnit();
  a.inject(Service::Config, Fault::repeat(180, 1).on(0xF6));
  b.inject(Service::Config, Fault::repeat(180, 1).on(0xF6));
  startUnits();
  const auto start = Clock::now();
  ASSERT_EQ(search(1000), 256);
  EXPECT_LT(msSince(start), 20000);
  for (int i : {0, 128, 255}) {
    const std::string ip = ipOf(i);
    EXPECT_TRUE(ip == a.ipText() || ip == b.ipText()) << i << ": " << ip;
  }
  int id = 0;
  EXPECT_EQ(QuorvexGetId(256, &id), 0);
  EXPECT_EQ(code(), 3);
  EXPECT_EQ(QuorvexConnectDirect(a.ipText().c_str(), 200), -1);
  EXPECT_EQ(code(), 8);
  // The next search starts from an empty table again.
  EXPECT_EQ(search(), 2);
}

// Stray replies during the settings exchange are taken as the records that
// were asked for and decoded like any record: a unit whose setup query is
// first answered by 100 bytes of junk takes its serial settings from the
// junk and its pin record from the setup record that follows; a unit whose
// pin record is replaced by an oversized datagram is dropped.
TEST_F(RobustPeersTest, StrayRepliesDuringTheSettingsExchangeDecodeWithoutHarm) {
  auto misled = addUnit([](sim::UnitState& s) { s.firmType = "X5"; });
  auto oversized = addUnit();
  const Bytes junk = sim::hostile::junk(100);
  misled.inject(Service::Config, Fault::prefix(junk).on(0xF8));
  oversized.inject(Service::Config, Fault::replace(sim::hostile::junk(600)).on(0xE7));
  startUnits();
  ASSERT_EQ(search(), 1);
  EXPECT_EQ(code(), 7);
  EXPECT_EQ(ipOf(0), misled.ipText());
  int baud = 0, dataBits = 0, parity = 0, stopBits = 0, flow = 0, port = 0;
  ASSERT_EQ(QuorvexGetSerialParameter(0, &baud, &dataBits, &parity, &stopBits, &flow, &port), 1);
  EXPECT_EQ(flow, junk[22]);
  EXPECT_EQ(port, junk[24] | junk[25] << 8);
  int m1 = 0, m2 = 0, m3 = 0, flag = 0;
  ASSERT_EQ(QuorvexGetCPMode(0, &m1, &m2, &m3, &flag), 1);
  const Bytes setup = misled.state().setupRecord;
  EXPECT_EQ(m1, setup[4]);
  EXPECT_EQ(m2, setup[5]);
  EXPECT_EQ(m3, setup[6]);
  EXPECT_EQ(flag, 0) << "byte 129 lies beyond the 124 bytes that arrived";
}

// A setup console that talks without end and never sends a zero byte: the
// factory-defaults dialogue gives up in bounded time and sends nothing.
TEST_F(RobustPeersTest, EndlessConsoleMakesFactoryDefaultsFailInBoundedTime) {
  auto u = addUnit();
  startUnits();
  ASSERT_EQ(search(), 1);
  u.closeService(Service::Console);
  TalkingPeer console(u, Service::Console, 'Q');
  const auto start = Clock::now();
  EXPECT_EQ(QuorvexSetXPortDefault(0), 0);
  EXPECT_LT(msSince(start), 20000);
  EXPECT_EQ(console.accepted(), 1);
  EXPECT_GT(console.bytesSent(), 50000) << "the wait read a good deal before giving up";
  console.stop();
  EXPECT_EQ(console.received(), "") << "nothing is sent before the greeting";
}

// A unit that floods its tunnel: the drain before an exchange is cut off,
// the exchange ends (the flood's bytes fail the echo test), and once the
// flood stops the following exchanges work again.
TEST_F(RobustPeersTest, TunnelFloodDuringADrainEndsTheExchange) {
  auto u = addUnit();
  startUnits();
  ASSERT_EQ(search(), 1);
  ASSERT_EQ(QuorvexSetModel(0, 0), 1);
  u.closeService(Service::Data);
  // After the flood: a microcontroller that answers 0xE0 with outputs 0x05.
  TalkingPeer tunnel(u, Service::Data, 0xAA, [](net::Socket s, TalkingPeer& self) {
    while (!self.stopped()) {
      if (net::waitReadable(s, 0, 20000) != 1) continue;
      char in[64];
      const int n = net::receiveBytes(s, in, sizeof in);
      if (n <= 0) return;
      self.record(in, n);
      for (int i = 0; i < n; ++i) {
        if (static_cast<std::uint8_t>(in[i]) == 0xE0) sendAll(s, "\xE0\x05", 2);
      }
    }
  });
  ASSERT_EQ(QuorvexConnect(0), 0);
  int bits = -1;
  const auto start = Clock::now();
  EXPECT_EQ(QuorvexGetOutAll(0, &bits), 0);
  EXPECT_LT(msSince(start), 10000);
  EXPECT_EQ(code(), 9) << "two flood bytes taken as the reply";
  EXPECT_EQ(bits, 0);
  tunnel.stopTalking();
  // Whatever the flood left in flight, each drain removes up to 1 MiB.
  int result = 0;
  for (int attempt = 0; attempt < 20 && result != 1; ++attempt) {
    result = QuorvexGetOutAll(0, &bits);
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(bits, 0x05);
  EXPECT_EQ(QuorvexClose(0), 1);
}

// Units that close a connection in the middle of a reply, or accept and
// never answer: each call fails within its bounds with the code the
// exchange documents, and the unit can be used again afterwards.
TEST_F(RobustPeersTest, UnitsThatHangUpMidReplyOrNeverAnswer) {
  struct Case {
    const char* what;
    Service service;
    Fault fault;
    // The call, on slot 0 connected (or not, for the console).
    std::function<int()> call;
    int result;
    std::vector<int> codes;  // any of these
    long long minMs;
    long long maxMs;
  };
  int value = 0, cp1 = 0, cp2 = 0, cp3 = 0;
  const Case cases[] = {
      {"tunnel closes after 1 of 2 reply bytes", Service::Data, Fault::closeMidReply(1).on(0x55),
       [&] { return QuorvexInPio(0, 0, &value); }, 0, {0}, 900, 5000},
      {"tunnel never answers", Service::Data, Fault::silence().on(0x55),
       [&] { return QuorvexInPio(0, 0, &value); }, 0, {10060}, 250, 3000},
      {"pin service closes after 2 of 5 reply bytes", Service::PinService,
       Fault::closeMidReply(2).on(0x13), [&] { return QuorvexInCP(0, &cp1, &cp2, &cp3); }, 0, {0},
       900, 5000},
      {"pin service never answers", Service::PinService, Fault::silence().on(0x13),
       [&] { return QuorvexInCP(0, &cp1, &cp2, &cp3); }, 0, {10060}, 250, 3000},
      {"console closes on accept", Service::Console, Fault::closeOnAccept().on(sim::trigger::kConnect),
       [&] { return QuorvexSetXPortDefault(0); }, 0, {0, 10053, 10054}, 0, 3000},
      {"console greets, then never shows the menu", Service::Console, Fault::silence().on('\r'),
       [&] { return QuorvexSetXPortDefault(0); }, 0, {10060}, 250, 3000},
  };
  auto u = addUnit([](sim::UnitState& s) { s.model = 0; });
  startUnits();
  ASSERT_EQ(search(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(QuorvexSetTimeOut(0, 300), 1);
    ASSERT_EQ(QuorvexConnect(0), 0);
    u.inject(c.service, c.fault);
    const auto start = Clock::now();
    EXPECT_EQ(c.call(), c.result);
    const long long took = msSince(start);
    const int got = code();
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), got), c.codes.end()) << "code " << got;
    EXPECT_GE(took, c.minMs);
    EXPECT_LE(took, c.maxMs);
    EXPECT_EQ(u.faultCount(), 0);
    // The slot stays connected until it is closed; then all works again.
    EXPECT_EQ(QuorvexClose(0), 1);
    ASSERT_EQ(QuorvexConnect(0), 0);
    EXPECT_EQ(c.call(), 1) << "the fault was used up";
    EXPECT_EQ(QuorvexClose(0), 1);
  }
}

// A unit that closes the identification connection right after accepting:
// the connect fails within its bounds and leaves the slot unconnected, and
// the next connect succeeds.
TEST_F(RobustPeersTest, IdentificationConnectionClosedOnAccept) {
  auto u = addUnit([](sim::UnitState& s) { s.model = 4; s.unitId = 3; });
  startUnits();
  ASSERT_EQ(search(), 1);
  u.inject(Service::Data, Fault::closeOnAccept().on(sim::trigger::kConnect));
  const auto start = Clock::now();
  EXPECT_EQ(QuorvexConnect(0), -1);
  EXPECT_LT(msSince(start), 5000);
  const int got = code();
  EXPECT_TRUE(got == 0 || got == 10053 || got == 10054) << got;
  int model = 0;
  QuorvexGetModel(0, &model);
  EXPECT_EQ(model, -1) << "a failed identification changes nothing";
  EXPECT_EQ(QuorvexClose(0), 0) << "not connected";
  EXPECT_EQ(QuorvexConnect(0), 0);
  QuorvexGetModel(0, &model);
  EXPECT_EQ(model, 4);
}

// Host names of 10,000 characters: one that resolves to nothing fails with
// the resolver's code, one that is a dotted address followed by blanks
// (which the socket layer's address parser accepts) connects, and its result
// line carries a cut name and all the numbers after it.
TEST_F(RobustPeersTest, HostNamesOf10000Characters) {
  auto u = addUnit([](sim::UnitState& s) { s.model = 0; });
  startUnits();
  logAll();
  const std::string nonsense(10000, 'h');
  EXPECT_EQ(QuorvexConnectOverIPMasquerade(nonsense.c_str(), 200, 0, 30704, 30718), -1);
  EXPECT_GE(code(), 10000);
  EXPECT_EQ(QuorvexConnectDirect(nonsense.c_str(), 200), -1);
  EXPECT_GE(code(), 10000);
  EXPECT_EQ(QuorvexConnectByIpAddress(nonsense.c_str()), -1);
  EXPECT_EQ(code(), 4);
  // Only the call lines: nothing was resolved, so nothing else was written
  // (the lines of QuorvexGetLastError aside).
  std::vector<std::string> lines;
  for (const std::string& line : logLines()) {
    if (line.rfind("QuorvexGetLastError", 0) != 0) lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"QuorvexConnectOverIPMasquerade", "QuorvexConnectDirect",
                                             "QuorvexConnectOverIPMasquerade",
                                             "QuorvexConnectByIpAddress"}));
  clearLog();

  std::string padded = u.ipText();
  padded.resize(10000, ' ');
  ASSERT_EQ(QuorvexConnectOverIPMasquerade(padded.c_str(), 500, 0, 30704, 30718), 0) << code();
  bool seen = false;
  for (const std::string& line : logLines()) {
    if (line.rfind("QuorvexConnectOverIPMasquerade:", 0) != 0) continue;
    seen = true;
    EXPECT_EQ(line, "QuorvexConnectOverIPMasquerade:" + padded.substr(0, 128) + ":500:0:30704:30718");
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(ipOf(0), u.ipText());
  EXPECT_EQ(QuorvexClose(0), 1);
}

}  // namespace
}  // namespace qvx::test
