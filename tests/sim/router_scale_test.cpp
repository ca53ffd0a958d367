// The masquerading router, and a full network of 255 units in one process.
#include "raw.h"

namespace qvx::simtest {
namespace {

using namespace qvx::sim;

TEST(Router, ForwardsConfigurationDataAndPinsFromItsOwnAddress) {
  // Declared first and so destroyed last, after the network and the clients below have closed
  // their sockets.
  SocketLayer sockets;
  Network net("127.0.0.10");
  UnitState s;
  s.firmMajor = 1;
  s.firmMinor = 4;
  Unit u = net.addUnit(s);
  RouterConfig rc;
  rc.address = "127.0.0.250";
  rc.configPort = 40000;
  // Clients reach the Data service at router port 41001 and PinService at 40704.
  rc.forwards = {{41001, Service::Data, 0}, {40704, Service::PinService, 0}};
  Router r = net.addRouter(rc);
  ASSERT_TRUE(r.valid()) << net.error();
  ASSERT_TRUE(net.start()) << net.error();

  Udp udp;
  ASSERT_TRUE(udp.sendTo(at("127.0.0.250", 40000), query(0xF6)));
  Reply reply;
  ASSERT_TRUE(udp.receive(&reply, 1000));
  // The answer must bear the router's address and port, not those of the unit behind it.
  EXPECT_EQ(reply.from.text(), "127.0.0.250:40000");
  EXPECT_EQ(reply.data.size(), 30u);
  ASSERT_TRUE(udp.sendTo(at("127.0.0.250", 40000), query(0xF8)));
  ASSERT_TRUE(udp.receive(&reply, 1000));
  EXPECT_EQ(reply.data.size(), 124u);
  // Two queries count as two, so the replies on their way back are not counted.
  EXPECT_EQ(r.datagramsForwarded(), 2);
  EXPECT_EQ(u.datagrams().size(), 2u);

  Tcp data(at("127.0.0.250", 41001));
  ASSERT_TRUE(data.open());
  ASSERT_TRUE(data.send(Bytes{0xF0, 0x07}));
  EXPECT_EQ(data.read(2), (Bytes{0xF0, 0x07}));
  EXPECT_EQ(u.outputs(), 0x07);

  Tcp pins(at("127.0.0.250", 40704));
  ASSERT_TRUE(pins.open());
  EXPECT_EQ(pins.read(4).size(), 4u);  // short-dialect greeting through the relay
  // The data and pin connections; cfg is opened only after this check.
  EXPECT_EQ(r.connectionsForwarded(), 2);

  // The pin-record write goes to the router's configuration port over TCP.
  Tcp cfg(at("127.0.0.250", 40000));
  ASSERT_TRUE(cfg.open());
  // Same head as query(): three zero bytes, then the code at index 3. The other 126 bytes stay
  // zero.
  Bytes rec(130, 0);
  rec[3] = 0xC7;
  ASSERT_TRUE(cfg.send(rec));
  EXPECT_EQ(cfg.read(4), (Bytes{0, 0, 0, 0xC8}));

  data.close();
  // The close reaches the unit through the router with some delay, so the count is polled rather
  // than read once.
  EXPECT_TRUE(net.waitUntil([&] { return u.openConnections(Service::Data) == 0; }, 2000));
}

TEST(Scale, TwoHundredFiftyFiveUnitsAnswerOneBroadcast) {
  SIM_REQUIRE_PRIVATE_NAMESPACE();
  SocketLayer sockets;
  Network net("127.0.0.1");
  ASSERT_EQ(net.addUnits(255).size(), 255u) << net.error();
  ASSERT_TRUE(net.start()) << net.error();
  // Addresses count up from the base, so index 254 is 1 + 254 = 255 in the last place.
  EXPECT_EQ(net.unit(254).ipText(), "127.0.0.255");
  Udp udp(true);
  ASSERT_TRUE(udp.sendTo(broadcastEndpoint(), query(0xF6)));
  // Ends after 500 ms without a reply. A lost answer and a doubled one both spoil the count.
  const std::vector<Reply> replies = udp.collect(500);
  EXPECT_EQ(replies.size(), 255u);
  Tcp last(net.unit(254).endpoint(Service::Data));
  ASSERT_TRUE(last.open());
  ASSERT_TRUE(last.send(Bytes{0x55, 0x55}));
  EXPECT_EQ(last.read(2).size(), 2u);
  net.stop();
  EXPECT_FALSE(net.running());
  // Once stopped, an address that index 199 held must refuse connections, which shows that its
  // listener is gone.
  Tcp refused;
  EXPECT_EQ(refused.connect(at("127.0.0.200", 10001)), net::kErrConnRefused);
}

}  // namespace
}  // namespace qvx::simtest
