// Fault rules: each kind on its own, their counts, composition, and the
// service-level faults (refused, offline, away after a write).
#include <chrono>

#include "raw.h"

namespace qvx::simtest {
namespace {

using namespace qvx::sim;
using Clock = std::chrono::steady_clock;

// Injects fault rules into a running unit and checks what a client then sees: bytes changed, late,
// missing or repeated, connections cut, ports refused. SetUp opens data_ and waits until the unit
// has accepted it, so a test can inject a rule and use the connection at once. A rule is tied to a
// service and may name a trigger, a number of uses or a write that arms it; unless told otherwise
// it serves once. Several tests follow the faulty exchange with a normal one, to show that the
// rule has ended or touches nothing else.
class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    unit_ = net_.addUnit();
    ASSERT_TRUE(net_.start()) << net_.error();
    ASSERT_EQ(data_.connect(unit_.endpoint(Service::Data)), 0);
    // A connect completes before the unit's thread accepts it; faults given
    // from now on must not meet this connection's accept.
    ASSERT_TRUE(unit_.waitForConnections(Service::Data, 1, 1000));
  }
  SocketLayer sockets_;
  Network net_{"127.0.0.10"};
  Unit unit_;
  Tcp data_;
};

TEST_F(Faults, ReplyFaultsOnTheDataPort) {
  // The undisturbed reply is F0 15. The corrupt rule takes an index and a mask to flip: byte 1
  // becomes 0x15 ^ 0x80 = 0x95. The truncate rule takes the number of bytes to keep.
  struct Case {
    const char* name;
    Fault fault;
    Bytes expected;  // everything that arrives for F0 15
  } cases[] = {
      {"silence", Fault::silence(), {}},
      {"truncate", Fault::truncate(1), {0xF0}},
      {"corrupt", Fault::corrupt(1, 0x80), {0xF0, 0x95}},
      {"prefix", Fault::prefix({0xAA, 0xBB}), {0xAA, 0xBB, 0xF0, 0x15}},
      {"replace", Fault::replace({0x01}), {0x01}},
      {"repeat", Fault::repeat(2), {0xF0, 0x15, 0xF0, 0x15}},
      {"other trigger", Fault::silence().on(0xE0), {0xF0, 0x15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unit_.inject(Service::Data, c.fault);
    ASSERT_TRUE(data_.send(Bytes{0xF0, 0x15}));
    // Takes whatever arrives until the line is quiet, so surplus bytes fail the comparison as well
    // as missing ones.
    EXPECT_EQ(data_.readQuiet(120), c.expected);
    // Needed for the last row: its rule waits for 0xE0, is not used up by 0xF0 and would otherwise
    // stay in force.
    unit_.clearFaults();
    // Used up or cleared: the next exchange is clean.
    ASSERT_TRUE(data_.send(Bytes{0xF0, 0x15}));
    EXPECT_EQ(data_.read(2), (Bytes{0xF0, 0x15}));
  }
}

TEST_F(Faults, CountsAndComposition) {
  // Both rules act on the same reply but count separately: the first reply uses one of each, the
  // second the remaining corruption, and the third comes unchanged. Without a mask the lowest bit
  // flips, 0xE0 to 0xE1.
  unit_.inject(Service::Data, Fault::corrupt(0).on(0xE0).times(2));
  unit_.inject(Service::Data, Fault::delay(150).on(0xE0).times(1));
  const auto t0 = Clock::now();
  ASSERT_TRUE(data_.send(Bytes{0xE0}));
  EXPECT_EQ(data_.read(2, 2000), (Bytes{0xE1, 0x00}));  // late and wrong
  // The bound lies 10 ms below the delay, which leaves room for timer rounding.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(140));
  ASSERT_TRUE(data_.send(Bytes{0xE0}));
  EXPECT_EQ(data_.read(2), (Bytes{0xE1, 0x00}));  // wrong only
  // Rules that are used up no longer count.
  EXPECT_EQ(unit_.faultCount(), 0);
  ASSERT_TRUE(data_.send(Bytes{0xE0}));
  EXPECT_EQ(data_.read(2), (Bytes{0xE0, 0x00}));
}

TEST_F(Faults, SplitReplyArrivesInDelayedPieces) {
  unit_.inject(Service::Data, Fault::split(1, 80).on(0x55));
  ASSERT_TRUE(data_.send(Bytes{0x55, 0x55}));
  // A single read shows the first piece by itself; asking for two bytes would wait for both and
  // hide the split.
  EXPECT_EQ(data_.readOnce(), (Bytes{0x0F}));
  const auto t0 = Clock::now();
  EXPECT_EQ(data_.read(1), (Bytes{0x00}));
  // The clock starts after the first piece was read, when part of the 80 ms may have passed, hence
  // the lower bound.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(50));
}

TEST_F(Faults, IgnoredCommandLeavesTheStateButAnswers) {
  unit_.inject(Service::Data, Fault::ignore().on(0xF0));
  ASSERT_TRUE(data_.send(Bytes{0xF0, 0x1F}));
  // The echo looks like success although nothing was switched, so a client can detect this fault
  // only by reading the outputs back.
  EXPECT_EQ(data_.read(2), (Bytes{0xF0, 0x1F}));
  EXPECT_EQ(unit_.outputs(), 0);
}

TEST_F(Faults, ConnectionsClosedAtAcceptOrMidReply) {
  unit_.inject(Service::Data, Fault::closeOnAccept());
  Tcp second(unit_.endpoint(Service::Data));
  // Opening still succeeds, because the connection is complete before the unit accepts and closes
  // it.
  ASSERT_TRUE(second.open());
  EXPECT_TRUE(second.closedByPeer());

  unit_.inject(Service::Data, Fault::closeMidReply(1).on(0x55));
  ASSERT_TRUE(data_.send(Bytes{0x55, 0x55}));
  // Two bytes are asked for, but the close ends the read after the one that was sent.
  EXPECT_EQ(data_.read(2), (Bytes{0x0F}));
  EXPECT_TRUE(data_.closedByPeer());
}

TEST_F(Faults, ConsoleThatNeverGreets) {
  // The trigger is the connection itself and not a command byte, so the single use is spent on the
  // greeting and the menu is sent as usual.
  unit_.inject(Service::Console, Fault::silence().on(trigger::kConnect));
  Tcp console(unit_.endpoint(Service::Console));
  ASSERT_TRUE(console.open());
  EXPECT_TRUE(console.readQuiet(200).empty());
  // It still takes Enter and shows the menu.
  ASSERT_TRUE(console.send("\r\n"));
  EXPECT_NE(console.readUntil("Your choice").find("Your choice"), std::string::npos);
}

TEST_F(Faults, ModuleSilentForSetupQueriesAfterAWrite) {
  // Stays dormant until the unit takes a write and then has no use count, so it does not wear off.
  unit_.inject(Service::Config, Fault::silence().on(0xF8).always().afterWrite());
  Udp udp;
  Reply r;
  ASSERT_TRUE(udp.sendTo(unit_.endpoint(Service::Config), query(0xF8)));
  ASSERT_TRUE(udp.receive(&r, 1000));  // dormant before the write
  // Any accepted write arms the rule; the performance message serves as one, though the rule
  // concerns setup queries.
  Bytes perf(88, 0);
  perf[3] = 0xC3;
  ASSERT_TRUE(udp.sendTo(unit_.endpoint(Service::Config), perf));
  ASSERT_TRUE(udp.receive(&r, 1000));
  EXPECT_EQ(r.data, (Bytes{0, 0, 0, 0xC4}));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(udp.sendTo(unit_.endpoint(Service::Config), query(0xF8)));
    // Three queries in a row, because a rule with a single use would let the second one through.
    EXPECT_FALSE(udp.receive(&r, 150));
  }
  ASSERT_TRUE(udp.sendTo(unit_.endpoint(Service::Config), query(0xF6)));
  EXPECT_TRUE(udp.receive(&r, 1000));  // other queries still answered
}

TEST_F(Faults, RefusedPortsAndAnOfflineUnit) {
  unit_.closeService(Service::PinService);
  Tcp pins;
  EXPECT_EQ(pins.connect(unit_.endpoint(Service::PinService)), net::kErrConnRefused);
  unit_.openService(Service::PinService);
  EXPECT_EQ(pins.connect(unit_.endpoint(Service::PinService)), 0);

  // Unlike closeService, which lasts until openService, this refusal ends by itself after 300 ms.
  unit_.refuseFor(Service::Data, 300);
  Tcp data;
  EXPECT_EQ(data.connect(unit_.endpoint(Service::Data)), net::kErrConnRefused);
  EXPECT_TRUE(net_.waitUntil([&] { return data.connect(unit_.endpoint(Service::Data)) == 0; }, 2000));

  unit_.setOnline(false);
  // Going offline also cuts the connection opened in SetUp; refusing the data port above had left
  // it alone.
  EXPECT_TRUE(data_.closedByPeer());
  Udp udp;
  Reply r;
  // Sending succeeds even to an offline unit, since UDP reports no delivery. The missing reply is
  // the sign.
  ASSERT_TRUE(udp.sendTo(unit_.endpoint(Service::Config), query(0xF6)));
  EXPECT_FALSE(udp.receive(&r, 200));
  Tcp console;
  EXPECT_EQ(console.connect(unit_.endpoint(Service::Console)), net::kErrConnRefused);
  unit_.setOnline(true);
  EXPECT_EQ(console.connect(unit_.endpoint(Service::Console)), 0);
}

TEST_F(Faults, DuplicateAndJunkDiscoveryAnswers) {
  unit_.inject(Service::Config, Fault::repeat(3).on(0xF6));
  unit_.inject(Service::Config, Fault::prefix(hostile::junk(200)).on(0xF6));
  Udp udp;
  ASSERT_TRUE(udp.sendTo(unit_.endpoint(Service::Config), query(0xF6)));
  const std::vector<Reply> got = udp.collect(200);
  // On UDP the prefix travels as a datagram of its own, not joined to the reply, and the
  // repetition covers the pair: 2 * 3 = 6. Replies therefore stand at the odd places 1, 3 and 5.
  ASSERT_EQ(got.size(), 6u);  // junk, reply, three times
  EXPECT_EQ(got[0].data.size(), 200u);
  EXPECT_EQ(got[1].data.size(), 30u);
  EXPECT_EQ(got[5].data, got[1].data);
}

TEST_F(Faults, UnsolicitedBytesReachOpenConnections) {
  // No command precedes this, so a client may find these bytes ahead of its next reply.
  unit_.sendUnsolicited(Service::Data, {0x11, 0x22, 0x33});
  EXPECT_EQ(data_.read(3), (Bytes{0x11, 0x22, 0x33}));
}

TEST(FaultNotation, ParsesTheProgramsSpecs) {
  Service s;
  Fault f;
  std::string err;
  // The fields are service, trigger, kind, the kind's own value, then modifiers. Here the value 1
  // is the byte index, and a missing modifier means one use.
  ASSERT_TRUE(parseFault("data:0xF0:corrupt:1", &s, &f, &err)) << err;
  EXPECT_EQ(s, Service::Data);
  EXPECT_EQ(f.kind, Fault::Kind::Corrupt);
  EXPECT_EQ(f.trigger, 0xF0);
  EXPECT_EQ(f.size, 1u);
  EXPECT_EQ(f.uses, 1);
  ASSERT_TRUE(parseFault("config:0xF8:silence:always:afterwrite", &s, &f, &err)) << err;
  // -1 stands for no limit.
  EXPECT_EQ(f.uses, -1);
  EXPECT_TRUE(f.armedByWrite);
  ASSERT_TRUE(parseFault("console:connect:silence", &s, &f, &err)) << err;
  EXPECT_EQ(f.trigger, trigger::kConnect);
  ASSERT_TRUE(parseFault("data:any:delay:300:times=3", &s, &f, &err)) << err;
  EXPECT_EQ(f.delayMs, 300);
  EXPECT_EQ(f.uses, 3);
  ASSERT_TRUE(parseFault("config:0xF6:replace:00-01-02", &s, &f, &err)) << err;
  EXPECT_EQ(f.bytes, (Bytes{0, 1, 2}));
  // Each of these breaks one field: an unknown kind, an unknown service, and a trigger that does
  // not fit in a byte.
  EXPECT_FALSE(parseFault("data:0xF0:explode", &s, &f, &err));
  EXPECT_FALSE(parseFault("radio:any:silence", &s, &f, &err));
  EXPECT_FALSE(parseFault("data:0x1F0:silence", &s, &f, &err));
}

}  // namespace
}  // namespace qvx::simtest
