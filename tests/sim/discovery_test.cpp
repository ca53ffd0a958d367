// Discovery and the module-settings queries on UDP 30718, by broadcast and
// unicast, as a client of the configuration protocol sees them.
#include <set>

#include "raw.h"

namespace qvx::simtest {
namespace {

using namespace qvx::sim;

class Discovery : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the socket layer exists before
  // the network and outlasts it.
  SocketLayer sockets_;
  Network net_{"127.0.0.10"};
};

TEST_F(Discovery, BroadcastGetsOneReplyFromEachUnitsOwnAddress) {
  SIM_REQUIRE_PRIVATE_NAMESPACE();
  UnitState s;
  s.firmMajor = 1;
  s.firmMinor = 5;
  // These fill the lower halves of the version bytes: major 1 with 0x5 gives 0x15, minor 5 with
  // 0x0 gives 0x50.
  s.versionLowBits[0] = 0x5;
  s.versionLowBits[1] = 0x0;
  s.firmType = "_Q";
  const std::vector<Unit> units = net_.addUnits(3, s);
  ASSERT_EQ(units.size(), 3u);
  ASSERT_TRUE(net_.start()) << net_.error();

  Udp udp(true);
  ASSERT_TRUE(udp.sendTo(broadcastEndpoint(), query(0xF6)));
  // A probe the units record but do not answer: three units give three replies below, not six.
  ASSERT_TRUE(udp.sendTo(broadcastEndpoint(), Bytes{'Z', 'K'}));
  const std::vector<Reply> replies = udp.collect(300);
  ASSERT_EQ(replies.size(), 3u);
  // The set drops duplicates, so three replies and three distinct senders together prove one reply
  // per unit.
  std::set<std::string> from;
  for (const Reply& r : replies) {
    from.insert(r.from.text());
    ASSERT_EQ(r.data.size(), 30u);
    EXPECT_EQ(r.data[5], 0x15);  // major 1 in bits 7-4
    EXPECT_EQ(r.data[6], 0x50);  // minor 5
    EXPECT_EQ(r.data[8], '_');
    EXPECT_EQ(r.data[9], 'Q');
    // MAC: 02 51 56 and the unit's last three address octets.
    EXPECT_EQ(Bytes(r.data.begin() + 24, r.data.end()),
              (Bytes{0x02, 0x51, 0x56, 0x00, 0x00, r.from.ip[3]}));
  }
  EXPECT_EQ(from, (std::set<std::string>{"127.0.0.10:30718", "127.0.0.11:30718",
                                         "127.0.0.12:30718"}));
  // Each unit recorded the query and the probe, both as broadcasts.
  for (const Unit& u : units) {
    const std::vector<Datagram> got = u.datagrams();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, query(0xF6));
    EXPECT_TRUE(got[0].broadcast);
    EXPECT_EQ(got[1].data, (Bytes{'Z', 'K'}));
  }
}

TEST_F(Discovery, UnicastReachesOnlyItsUnitAndAnEmptyAddressStaysSilent) {
  SIM_REQUIRE_PRIVATE_NAMESPACE();
  const std::vector<Unit> units = net_.addUnits(2);
  ASSERT_TRUE(net_.start()) << net_.error();
  Udp udp;
  ASSERT_TRUE(udp.sendTo(at("127.0.0.11", 30718), query(0xF6)));
  std::vector<Reply> replies = udp.collect(200);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].from.text(), "127.0.0.11:30718");
  EXPECT_TRUE(units[0].datagrams().empty());
  // Both kinds of datagram arrive on port 30718; the flag keeps how this one was addressed.
  EXPECT_FALSE(units[1].datagrams()[0].broadcast);

  // No unit at .99: the datagram reaches the shared socket and nobody answers.
  ASSERT_TRUE(udp.sendTo(at("127.0.0.99", 30718), query(0xF6)));
  EXPECT_TRUE(udp.collect(200).empty());
}

TEST_F(Discovery, SetupRecordCarriesBothBlocksAndTheDataPortIsServed) {
  UnitState s;
  s.setDataPort(10003);
  Unit u = net_.addUnit(s);
  ASSERT_TRUE(net_.start()) << net_.error();
  Udp udp;
  ASSERT_TRUE(udp.sendTo(u.endpoint(Service::Config), query(0xF8)));
  Reply r;
  ASSERT_TRUE(udp.receive(&r, 1000));
  ASSERT_EQ(r.data.size(), 124u);
  // 10003 is 0x2713, sent low byte first.
  EXPECT_EQ(r.data[24], 0x13);
  EXPECT_EQ(r.data[25], 0x27);
  // Mode, baud and flow of the first block as a default unit has them, the same offsets a setup
  // write changes.
  EXPECT_EQ(Bytes(r.data.begin() + 20, r.data.begin() + 23), (Bytes{0x4C, 0x02, 0x00}));
  // The second block's port lies 48 bytes after the first one's. It stays 10002, so setDataPort
  // moved just the first block.
  EXPECT_EQ(r.data[72] | (r.data[73] << 8), 10002);
  EXPECT_EQ(r.data[40], recordFiller(40));  // a byte without meaning to the unit
  Tcp data;
  EXPECT_EQ(data.connect(at("127.0.0.10", 10003)), 0);
}

// The identification text from byte 16, and the block an "X6" unit uses
// following it.
TEST_F(Discovery, IdentificationTextSelectsTheSerialBlock) {
  // An X6 unit with the text "VORTX GC" serves the first block's port 10001, and with an empty or
  // different text the second block's 10002; the X5 unit stays on 10001. The last text has 17
  // letters and fills bytes 16 to 32 completely.
  struct Case {
    const char* text;
    const char* type;
    std::uint16_t port;
  } cases[] = {{"VORTX GC", "X6", 10001}, {"", "X6", 10002}, {"", "X5", 10001},
               {"ABCDEFGHIJKLMNOPQ", "X6", 10002}};
  for (const Case& c : cases) {
    UnitState s;
    s.identText = c.text;
    s.firmType = c.type;
    net_.addUnit(s);
  }
  ASSERT_TRUE(net_.start()) << net_.error();
  Udp udp;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(cases[i].text);
    const Unit u = net_.unit(i);
    EXPECT_EQ(u.endpoint(Service::Data).port, cases[i].port);
    ASSERT_TRUE(udp.sendTo(u.endpoint(Service::Config), query(0xF4)));
    Reply r;
    ASSERT_TRUE(udp.receive(&r, 1000));
    ASSERT_EQ(r.data.size(), 33u);
    const std::string text(r.data.begin() + 16, r.data.end());
    // A full field has no terminating zero: find then returns npos and substr keeps all 17
    // characters.
    EXPECT_EQ(text.substr(0, text.find('\0')), cases[i].text);
    Tcp data;
    EXPECT_EQ(data.connect(u.endpoint(Service::Data)), 0);
  }
}

TEST_F(Discovery, PinRecordHoldsFunctionsFlagsAndFlagByte) {
  UnitState s;
  s.setPinFunctions(5, 7, 9);
  // The stored record uses the same offsets as the message, so this is the last of its 130 bytes.
  s.pinRecord[129] = 0x05;
  Unit u = net_.addUnit(s);
  ASSERT_TRUE(net_.start()) << net_.error();
  Udp udp;
  ASSERT_TRUE(udp.sendTo(u.endpoint(Service::Config), query(0xE7)));
  Reply r;
  ASSERT_TRUE(udp.receive(&r, 1000));
  ASSERT_EQ(r.data.size(), 130u);
  // Bytes 4 to 6 are the three functions; the 0x80 flags stand at bytes 12, 14 and 16, with zeros
  // between.
  EXPECT_EQ(Bytes(r.data.begin() + 4, r.data.begin() + 17),
            (Bytes{0x05, 0x07, 0x09, 0, 0, 0, 0, 0, 0x80, 0, 0x80, 0, 0x80}));
  EXPECT_EQ(r.data[129], 0x05);
}

}  // namespace
}  // namespace qvx::simtest
