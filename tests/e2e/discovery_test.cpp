// Search, the connect family, close and identification against simulated units.
#include <cstring>

#include "e2e_fixture.h"

namespace qvx::test {
namespace {

using sim::Service;

// Each test sets up simulated units, some with faults tied to a configuration command, starts
// them, and calls the C functions. Return values and the last error code are compared with what
// the units recorded: datagrams, connections and restarts. Slots follow the order of the replies,
// so tests with several units look up a slot's unit by address. Identification uses a data
// connection of its own, so connecting to an unidentified unit counts as two connections, and to
// an identified one as one.
class DiscoveryTest : public E2eTest {};

// The configuration commands (byte 3) of the datagrams a unit received.
std::vector<int> configCommands(const sim::Unit& u) {
  std::vector<int> out;
  // A datagram too short to have a byte 3 is listed as its negated length, so "ZK" becomes -2 and
  // cannot be mistaken for a command. The minus works on an unsigned size and wraps; storing it as
  // int gives the negative number back.
  for (const auto& d : u.datagrams()) out.push_back(d.data.size() >= 4 ? d.data[3] : -d.data.size());
  return out;
}

// The four units cover the firmware types that get different queries. The two X6 units differ only
// in their ident text, which must not change what they are asked.
TEST_F(DiscoveryTest, SearchReadsEachUnitsSettingsByType) {
  auto gc = addUnit([](sim::UnitState& s) { s.firmType = "X6"; s.identText = "VORTX GC"; });
  auto noGc = addUnit([](sim::UnitState& s) { s.firmType = "X6"; s.identText = "XPORT"; });
  auto q = addUnit([](sim::UnitState& s) { s.firmType = "_Q"; });
  auto other = addUnit([](sim::UnitState& s) {
    s.firmType = "X5";
    s.firmMajor = 1;
    s.firmMinor = 5;
  });
  startUnits();
  ASSERT_EQ(search(), 4);
  EXPECT_EQ(code(), 0);
  // Discovery by broadcast, then the settings queries each type needs; the
  // probe "ZK" arrives as a two-byte datagram.
  EXPECT_EQ(configCommands(gc), (std::vector<int>{0xF6, -2, 0xF8, 0xF4, 0xE7}));
  EXPECT_EQ(configCommands(noGc), (std::vector<int>{0xF6, -2, 0xF8, 0xF4, 0xE7}));
  EXPECT_EQ(configCommands(q), (std::vector<int>{0xF6, -2, 0xF8}));
  EXPECT_EQ(configCommands(other), (std::vector<int>{0xF6, -2, 0xF8, 0xE7}));
  const auto received = gc.datagrams();
  EXPECT_TRUE(received[0].broadcast);
  // The command is the last of four bytes, the position configCommands reads.
  EXPECT_EQ(received[0].data, (Bytes{0x00, 0x00, 0x00, 0xF6}));
  EXPECT_EQ(std::string(received[1].data.begin(), received[1].data.end()), "ZK");
  EXPECT_FALSE(received[2].broadcast) << "settings queries go to the unit's own address";

  // Slots follow the order of the replies; find each unit by its address.
  for (int i = 0; i < 4; ++i) {
    char ip[16] = {};
    ASSERT_EQ(QuorvexGetIpAddress(i, ip), 1);
    const sim::Unit* u = nullptr;
    for (const sim::Unit* c : {&gc, &noGc, &q, &other}) {
      if (c->ipText() == ip) u = c;
    }
    ASSERT_NE(u, nullptr) << ip;
    const sim::UnitState s = u->state();
    int version = 0, id = 0, model = 0;
    // Two characters without a terminator, hence the explicit length when the string is built
    // below.
    char type[2];
    unsigned char mac[6];
    QuorvexGetFirmVersion(i, &version);
    QuorvexGetFirmType2(i, type);
    QuorvexGetMacAddress(i, mac);
    QuorvexGetId(i, &id);
    QuorvexGetModel(i, &model);
    EXPECT_EQ(version, s.firmwareNumber()) << ip;
    EXPECT_EQ(std::string(type, 2), s.firmType) << ip;
    EXPECT_EQ(0, std::memcmp(mac, s.mac, 6)) << ip;
    EXPECT_EQ(id, 255) << "not identified: data port 10001";
    EXPECT_EQ(model, -1);
  }
}

TEST_F(DiscoveryTest, NoUnitGivesZeroAndCode2) {
  startUnits();
  logAll();
  // An empty network gives 0, not -1: the search ran, and only the code tells that nothing was
  // found.
  EXPECT_EQ(search(200), 0);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"QuorvexSearch", "QuorvexSearch:0"}));
  EXPECT_EQ(code(), 2);
}

TEST_F(DiscoveryTest, UnitWithoutSettingsReplyIsDroppedWith7) {
  auto mute = addUnit();
  auto second = addUnit();
  // The unit still answers the broadcast, so the search knows of it and then drops it for want of
  // settings.
  mute.inject(Service::Config, sim::Fault::silence().on(0xF8));
  startUnits();
  ASSERT_EQ(search(), 1);
  EXPECT_EQ(code(), 7);
  char ip[16];
  ASSERT_EQ(QuorvexGetIpAddress(0, ip), 1);
  EXPECT_EQ(std::string(ip), second.ipText()) << "the next unit moved down";
  int id;
  // Only slot 0 is left, so index 1 is now beyond the table.
  EXPECT_EQ(QuorvexGetId(1, &id), 0);
  EXPECT_EQ(code(), 3);
}

// The first unit answers its settings query only after the search's wait,
// while the second unit's query is under way: that late reply is not the
// second unit's. The slot holds the second unit's settings and address, and
// later calls on it go to that unit.
TEST_F(DiscoveryTest, LateSettingsReplyOfOneUnitIsNotTakenForTheNext) {
  auto late = addUnit();
  // The data port differs from the late unit's, which makes the two setup records distinguishable.
  auto next = addUnit([](sim::UnitState& s) { s.setDataPort(10005); });
  late.inject(Service::Config, sim::Fault::delay(220).on(0xF8));  // after the 150 ms wait
  next.inject(Service::Config, sim::Fault::delay(40).on(0xF6));   // found second
  next.inject(Service::Config, sim::Fault::delay(110).on(0xF8));  // after the late reply
  startUnits();
  // Counted from the late unit's settings query, its wait ends at 150 ms and the second unit is
  // asked. The late reply comes at 220 ms, inside the second unit's wait, and the right one at 150
  // + 110 = 260 ms. Taking the first reply to arrive would store the wrong record.
  ASSERT_EQ(search(150), 1);
  EXPECT_EQ(code(), 7) << "the late unit was dropped";
  char ip[16];
  ASSERT_EQ(QuorvexGetIpAddress(0, ip), 1);
  EXPECT_EQ(std::string(ip), next.ipText());
  int rate, bits, parity, stop, flow, port;
  ASSERT_EQ(QuorvexGetSerialParameter(0, &rate, &bits, &parity, &stop, &flow, &port), 1);
  EXPECT_EQ(port, 10005) << "the second unit's setup record";
  // No injected fault may be left over, or the replies did not come in the order this test is
  // about.
  EXPECT_EQ(late.faultCount() + next.faultCount(), 0);
  // The identification and pin-record queries went to the second unit too.
  int lateQueries = 0;
  // Counts four-byte datagrams other than the discovery broadcast; the two-byte probe is left out
  // by its size.
  for (const auto& d : late.datagrams()) lateQueries += d.data.size() == 4 && d.data[3] != 0xF6;
  EXPECT_EQ(lateQueries, 1) << "only its own setup query";
  // Shows where later calls on the slot go: the restart must appear at the second unit only. It is
  // waited for, since the simulator may act after the call has returned.
  ASSERT_EQ(QuorvexReset(0), 1);
  EXPECT_TRUE(network().waitUntil([&] { return next.state().restarts == 1; }, 1000));
  EXPECT_EQ(late.state().restarts, 0);
}

// Units that answered the broadcast but gave no settings are a different failure from an empty
// network, although both searches return 0.
TEST_F(DiscoveryTest, EveryUnitMuteGivesZeroWith7Not2) {
  for (int i = 0; i < 2; ++i) addUnit().inject(Service::Config, sim::Fault::silence().on(0xF8));
  startUnits();
  EXPECT_EQ(search(), 0);
  EXPECT_EQ(code(), 7);
}

TEST_F(DiscoveryTest, UnitsOn10003AreIdentifiedDuringSearchUnlessSwitchedOff) {
  auto u = addUnit([](sim::UnitState& s) {
    s.setDataPort(10003);
    s.model = 2;
    s.unitId = 10;
  });
  startUnits();
  ASSERT_EQ(search(), 1);
  int id = 0, model = 0;
  QuorvexGetId(0, &id);
  QuorvexGetModel(0, &model);
  EXPECT_EQ(id, 10);
  EXPECT_EQ(model, 2);
  EXPECT_EQ(u.connections(Service::Data), 1);

  // The 0 switches identification during search off for units on port 10003.
  ASSERT_EQ(QuorvexSetAutoRequestIdModel(0, 10003), 1);
  ASSERT_EQ(search(), 1);
  QuorvexGetModel(0, &model);
  EXPECT_EQ(model, -1);
  // The count is still the one connection of the first search.
  EXPECT_EQ(u.connections(Service::Data), 1) << "no identification this time";
  ASSERT_EQ(QuorvexConnect(0), 0);
  QuorvexGetModel(0, &model);
  EXPECT_EQ(model, 2) << "the connect identifies it";
  // One connection from the first search plus two from this connect make three.
  EXPECT_TRUE(u.waitForConnections(Service::Data, 3, 1000)) << "identification, then the tunnel";
}

TEST_F(DiscoveryTest, SetAutoRequestIdModelBeforeInitFails) {
  // Undoes the start that the fixture made.
  QuorvexEnd();
  EXPECT_EQ(QuorvexSetAutoRequestIdModel(1, 10001), 0);
  EXPECT_EQ(code(), 1);
  // Here the search could not run at all, so it returns -1 and not the 0 of an empty network.
  EXPECT_EQ(QuorvexSearch(100), -1);
  EXPECT_EQ(code(), 1);
  // Leaves the library started, as the test found it.
  ASSERT_EQ(QuorvexInit(), 1);
}

TEST_F(DiscoveryTest, ConnectByEachKeyAndTheirFailures) {
  auto a = addUnit([](sim::UnitState& s) { s.model = 4; s.unitId = 3; });
  auto b = addUnit([](sim::UnitState& s) { s.model = 0; s.unitId = 5; });
  startUnits();
  ASSERT_EQ(search(), 2);
  char ip0[16];
  QuorvexGetIpAddress(0, ip0);
  // Either unit may have replied first, so the slots are worked out from the address in slot 0.
  const int slotA = std::string(ip0) == a.ipText() ? 0 : 1;
  const int slotB = 1 - slotA;

  // The search left both slots at id 255 and model -1, so the unit's real id and model match
  // nothing until a connect has identified it.
  EXPECT_EQ(QuorvexConnectByIdModel(3, 4), -1) << "not identified yet";
  EXPECT_EQ(code(), 4);
  EXPECT_EQ(QuorvexConnectByIdModel(255, -1), 0) << "the first unidentified slot";
  int model = 0;
  QuorvexGetModel(0, &model);
  EXPECT_NE(model, -1);
  // The same key now gives slot 1, because the connect before it identified slot 0, which no
  // longer matches.
  EXPECT_EQ(QuorvexConnectByIdModel(255, -1), 1);
  EXPECT_EQ(QuorvexClose(slotA), 1);
  // Closing keeps the id and model, so the slot can now be found by them.
  EXPECT_EQ(QuorvexConnectByIdModel(3, 4), slotA);
  EXPECT_EQ(QuorvexConnectByIdModel(3, 4), -1);
  // Code 7 tells a matching slot that is in use from no match at all, which is code 4.
  EXPECT_EQ(code(), 7) << "a match that is connected";
  EXPECT_EQ(QuorvexClose(slotA), 1);

  const std::string ipA = a.ipText();
  std::string padded = ipA;
  padded.insert(padded.rfind('.') + 1, "0");  // 127.0.0.010
  EXPECT_EQ(QuorvexConnectByIpAddress(padded.c_str()), -1);
  EXPECT_EQ(code(), 4) << "compared as text";
  EXPECT_EQ(QuorvexConnectByIpAddress(ipA.c_str()), slotA);
  EXPECT_EQ(QuorvexClose(slotA), 1);

  const sim::UnitState sb = b.state();
  // Slot B is still connected from the search by id 255 above and has to be free for the connect
  // by MAC address.
  EXPECT_EQ(QuorvexClose(slotB), 1);
  EXPECT_EQ(QuorvexConnectByMacAddress(sb.mac), slotB);
  unsigned char other[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(QuorvexConnectByMacAddress(other), -1);
  EXPECT_EQ(code(), 4);
  // Connected just before by its MAC address, so the index is valid but the slot is taken.
  EXPECT_EQ(QuorvexConnect(slotB), -1);
  EXPECT_EQ(code(), 7);
  // With two units, 2 is the first index past the table and gives 3, while a negative index gives
  // 6.
  EXPECT_EQ(QuorvexConnect(2), -1);
  EXPECT_EQ(code(), 3);
  EXPECT_EQ(QuorvexConnect(-1), -1);
  EXPECT_EQ(code(), 6);
}

TEST_F(DiscoveryTest, SetModelSkipsIdentificationAndTimeoutBoundsTheConnect) {
  auto u = addUnit();
  startUnits();
  ASSERT_EQ(search(), 1);
  // A model other than -1 counts as identified, so the connect opens the tunnel straight away.
  ASSERT_EQ(QuorvexSetModel(0, 2), 1);
  ASSERT_EQ(QuorvexConnect(0), 0);
  EXPECT_TRUE(u.waitForConnections(Service::Data, 1, 1000));
  EXPECT_EQ(u.connections(Service::Data), 1) << "only the tunnel";
  // No identification request may be sent over the tunnel either.
  EXPECT_EQ(u.received(Service::Data), Bytes{});
  ASSERT_EQ(QuorvexClose(0), 1);
  // Marks the slot as unidentified again: the next connect adds two connections to the one so far,
  // three in all.
  ASSERT_EQ(QuorvexSetModel(0, -1), 1);
  ASSERT_EQ(QuorvexConnect(0), 0);
  EXPECT_TRUE(u.waitForConnections(Service::Data, 3, 1000)) << "identified again";
  ASSERT_EQ(QuorvexClose(0), 1);

  // The slot is identified by now, so it is the tunnel's own connection that is refused. The
  // socket error number is passed on as the last error.
  u.closeService(Service::Data);
  EXPECT_EQ(QuorvexConnect(0), -1);
  EXPECT_EQ(code(), 10061) << "refused";
}

TEST_F(DiscoveryTest, CloseLinesAndAnUnconnectedSlot) {
  addUnit([](sim::UnitState& s) { s.model = 0; });
  startUnits();
  ASSERT_EQ(search(), 1);
  ASSERT_EQ(QuorvexSetModel(0, 0), 1);
  ASSERT_EQ(QuorvexConnect(0), 0);
  // Switched on after the connect, so that only the close calls are in the log.
  logAll();
  EXPECT_EQ(QuorvexClose(0), 1);
  EXPECT_EQ(QuorvexClose(0), 0);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"QuorvexClose", "QuorvexClose:0", "QuorvexClose"}))
      << "an unconnected slot writes no further line";
  // Closing an unconnected slot returns 0 but sets no error, unlike an index out of range, which
  // gives 6.
  EXPECT_EQ(code(), 0);
  EXPECT_EQ(QuorvexClose(256), 0);
  EXPECT_EQ(code(), 6);
}

TEST_F(DiscoveryTest, SearchClosesConnectedSlots) {
  auto u = addUnit();
  startUnits();
  ASSERT_EQ(search(), 1);
  ASSERT_EQ(QuorvexConnect(0), 0);
  // Makes sure the simulator has seen the connection open; otherwise the later wait for zero could
  // succeed without any close.
  EXPECT_TRUE(network().waitUntil([&] { return u.openConnections(Service::Data) == 1; }, 1000));
  ASSERT_EQ(search(), 1);
  EXPECT_TRUE(network().waitUntil([&] { return u.openConnections(Service::Data) == 0; }, 1000));
  // The slot is in the table again but not connected, so sending fails with 5 and not with an
  // index error.
  EXPECT_EQ(QuorvexSendSerialData(0, reinterpret_cast<const unsigned char*>("x"), 1), 0);
  EXPECT_EQ(code(), 5);
}

TEST_F(DiscoveryTest, MasqueradeThroughARouterWithDataPortOverride) {
  auto u = addUnit([](sim::UnitState& s) { s.model = 3; s.unitId = 1; });
  sim::RouterConfig rc;
  rc.address = "127.0.0.250";
  rc.unit = 0;
  rc.configPort = 40000;
  // Each entry leads a port of the router to a service of unit 0. The connect below passes the
  // same port numbers, so both sides must be changed together.
  rc.forwards = {{41001, Service::Data, 0}, {41704, Service::PinService, 0}};
  network().addRouter(rc);
  startUnits();
  logAll();
  ASSERT_EQ(QuorvexConnectOverIPMasquerade("127.0.0.250", 500, 41001, 41704, 40000), 0);
  EXPECT_TRUE(u.waitForConnections(Service::Data, 2, 1000)) << "identification, then the tunnel";
  const auto lines = logLines();
  char ip[16];
  QuorvexGetIpAddress(0, ip);
  // The slot keeps the address that answered, not the unit's own, which could not be reached from
  // outside the router.
  EXPECT_STREQ(ip, "127.0.0.250") << "the reply came from the router";
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "QuorvexConnectOverIPMasquerade");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "QuorvexConnectOverIPMasquerade:127.0.0.250:500:41001:41704:40000"),
            lines.end());
  // rfind with position 0 tests for a prefix; the part after the last colon depends on the unit
  // and is not compared here.
  EXPECT_EQ(lines.back().rfind("connecting...:0:127.0.0.250:", 0), 0u) << lines.back();

  // A second connect while the first slot is connected appends; after a
  // close the next one reuses the slot.
  ASSERT_EQ(QuorvexConnectOverIPMasquerade("127.0.0.250", 500, 41001, 41704, 40000), 1);
  ASSERT_EQ(QuorvexClose(0), 1);
  ASSERT_EQ(QuorvexConnectOverIPMasquerade("127.0.0.250", 500, 41001, 41704, 40000), 0);
}

TEST_F(DiscoveryTest, MasqueradeFailures) {
  addUnit();
  startUnits();
  EXPECT_EQ(QuorvexConnectOverIPMasquerade("127.0.0.99", 200, 0, 30704, 30718), -1);
  EXPECT_EQ(code(), 4) << "nothing answers";
  // Names are resolved through the hosts file only, so that no query leaves.
  EXPECT_EQ(QuorvexConnectOverIPMasquerade("localhost", 200, 0, 30704, 30718), -1);
  EXPECT_EQ(code(), 4) << "resolved, but nothing answers on 127.0.0.1";
  // Far longer than the 255 characters a host name may have, so resolving it fails before anything
  // is sent. Only the range of the code is checked, not the exact socket error.
  const std::string longName(10000, 'h');
  EXPECT_EQ(QuorvexConnectOverIPMasquerade(longName.c_str(), 200, 0, 30704, 30718), -1);
  EXPECT_GE(code(), 10000);
}

TEST_F(DiscoveryTest, ConnectDirectWritesBothCallLines) {
  auto u = addUnit([](sim::UnitState& s) { s.model = 0; s.unitId = 7; });
  startUnits();
  logAll();
  // No search comes first: the connect fills slot 0 of the table itself.
  ASSERT_EQ(QuorvexConnectDirect(u.ipText().c_str(), 500), 0);
  const auto lines = logLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "QuorvexConnectDirect");
  // The direct connect goes through the masquerade connect, which writes its own call line.
  EXPECT_EQ(lines[1], "QuorvexConnectOverIPMasquerade");
  int id = 0;
  QuorvexGetId(0, &id);
  EXPECT_EQ(id, 7);
}

TEST_F(DiscoveryTest, TheMasqueradeLimitIs255Units) {
  network().addUnits(255);
  startUnits();
  // A longer wait than in the other tests, as 255 units have to answer.
  ASSERT_EQ(search(1000), 255);
  addUnit();  // one more, not in the table
  EXPECT_EQ(QuorvexConnectDirect("127.0.1.9", 200), -1);
  EXPECT_EQ(code(), 8);
}

TEST_F(DiscoveryTest, SearchConnectAndIdentifyWriteTheExactLines) {
  addUnit([](sim::UnitState& s) { s.model = 1; s.unitId = 2; });
  addUnit([](sim::UnitState& s) { s.model = 4; s.unitId = 6; });
  addUnit([](sim::UnitState& s) { s.model = 6; s.unitId = 9; });
  startUnits();
  logAll();
  ASSERT_EQ(search(), 3);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"QuorvexSearch", "QuorvexSearch:3"}));
  clearLog();
  char ip[16];
  unsigned char mac[6];
  ASSERT_EQ(QuorvexGetIpAddress(1, ip), 1);
  ASSERT_EQ(QuorvexGetMacAddress(1, mac), 1);
  // Slot 1 may hold any of the three units, so the expected lines are built from the one whose
  // address it has.
  const sim::Unit unit = network().unit(std::string(ip) == network().unit(0).ipText()   ? 0
                                        : std::string(ip) == network().unit(1).ipText() ? 1
                                                                                         : 2);
  std::uint8_t r0, r1;
  // The two bytes this unit answers with; in the log they appear as four hex digits.
  unit.state().identity(&r0, &r1);
  const int id = unit.state().unitId;
  const int model = unit.state().model;
  char reply[8];
  std::snprintf(reply, sizeof reply, "%02x%02x", r0, r1);
  char macTail[8];
  // The connect line ends with the last three bytes of the MAC address, six hex digits.
  std::snprintf(macTail, sizeof macTail, "%02x%02x%02x", mac[3], mac[4], mac[5]);
  // Removes what the two getters above may have written, so the comparison starts at the connect.
  clearLog();
  ASSERT_EQ(QuorvexConnect(1), 1);
  int gotId = 0, gotModel = 0;
  ASSERT_EQ(QuorvexRequestIdModel(1, &gotId, &gotModel), 1);
  EXPECT_EQ(gotId, id);
  EXPECT_EQ(gotModel, model);
  const std::string result = "QuorvexRequestIdModel:1:" + std::to_string(id) + ":" + std::to_string(model);
  // The identification lines appear twice. The first group is written inside the connect, before
  // its "connecting..." line, because the slot was not yet identified; the second comes from the
  // explicit request, which asks the unit again although the answer is known.
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "QuorvexConnect",
                            "QuorvexRequestIdModel",
                            std::string("requestid 5555 -> 1 -> ") + reply,
                            result,
                            std::string("connecting...:1:") + ip + ":" + macTail,
                            "QuorvexRequestIdModel",
                            std::string("requestid 5555 -> 1 -> ") + reply,
                            result,
                        }));
}

}  // namespace
}  // namespace qvx::test
