// Module settings against simulated units: serial parameters, configurable
// pins, factory defaults, restart, performance mode and address assignment,
// each asserted on what the unit received and took.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "e2e_fixture.h"

namespace qvx::test {
namespace {

using sim::Service;
using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set, and the cast drops fractions, so a
// measured time is never rounded up past a lower bound.
long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Gives the tests two views: the datagrams a unit received, and whether a slot was still
// connected. The second closes the tunnel it finds, so it belongs after the last use of that
// connection.
class ModuleE2eTest : public E2eTest {
 protected:
  // The bytes of each datagram the unit received since its records were
  // last cleared.
  static std::vector<Bytes> datagramData(const sim::Unit& u) {
    std::vector<Bytes> out;
    for (const auto& d : u.datagrams()) out.push_back(d.data);
    return out;
  }
  // Whether slot i's tunnel was open; closes it. (QuorvexClose answers 0
  // with code 0 for a slot that is not connected.)
  static bool connected(int i) { return QuorvexClose(i) == 1; }
};

TEST_F(ModuleE2eTest, SerialParametersAreWrittenAndTheTunnelMoves) {
  // The console stays away for 1.5 s after the write, so a setter that returns without waiting
  // misses the time bound below.
  auto u = addUnit([](sim::UnitState& s) { s.consoleAwayMs = 1500; });
  startUnits();
  ASSERT_EQ(search(), 1);
  QuorvexSetModel(0, 0);
  ASSERT_EQ(QuorvexConnect(0), 0);
  // Taken before the write changes the unit's record, as the sent record is compared with this
  // earlier one.
  const Bytes served = u.state().setupRecord;
  u.clearRecords();
  logAll();

  const auto start = Clock::now();
  ASSERT_EQ(QuorvexSetSerialParameter(0, 115200, 7, 1, 2, 0x103, 10005), 1) << code();
  EXPECT_GE(msSince(start), 1400) << "waited for the console, away after the write";
  EXPECT_EQ(code(), 0);

  const auto got = datagramData(u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Bytes{0, 0, 0, 0xF8}));
  ASSERT_EQ(got[1].size(), 124u);
  // The setter reads the record, changes the serial fields and sends the whole of it back.
  // Comparing all 124 bytes shows that settings it does not know are kept.
  Bytes expected = served;
  expected[0] = expected[1] = expected[2] = 0;  // the reply's header, copied through
  expected[3] = 0xFD;
  expected[20] = 0xD8;  // 0x48 + parity 1 + two stop bits, seven data bits
  expected[21] = 8;     // 115200
  // Just the low byte of the flow argument 0x103 is stored, and the getter later answers 3.
  expected[22] = 0x03;
  // 10005 is 0x2715, stored low byte first.
  expected[24] = 0x15;  // 10005
  expected[25] = 0x27;
  EXPECT_EQ(got[1], expected);
  const sim::UnitState s = u.state();
  EXPECT_EQ(s.setupWrites, 1);
  EXPECT_EQ(s.block(0).port, 10005);
  EXPECT_TRUE(u.waitForConnections(Service::Console, 1, 1000)) << "the console came back";

  int rate, bits, parity, stop, flow, port;
  ASSERT_EQ(QuorvexGetSerialParameter(0, &rate, &bits, &parity, &stop, &flow, &port), 1);
  EXPECT_EQ(std::vector<int>({rate, bits, parity, stop, flow, port}),
            std::vector<int>({115200, 7, 1, 2, 3, 10005}));
  const auto lines = logLines();
  // The setter closes the tunnel through the public close, whose two lines come before the result
  // line. That line shows the flow argument as it was passed, 0x103 = 259, not the stored 3.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "QuorvexSetSerialParameter");
  EXPECT_EQ(lines[1], "QuorvexClose");
  EXPECT_EQ(lines[2], "QuorvexClose:0");
  EXPECT_EQ(lines[3], "QuorvexSetSerialParameter:0:115200:7:1:2:259:10005");

  // The tunnel was left closed; the next connect reaches the written port.
  EXPECT_FALSE(connected(0));
  ASSERT_EQ(QuorvexConnect(0), 0) << code();
  EXPECT_TRUE(u.waitForConnections(Service::Data, 1, 1000));
  EXPECT_EQ(u.state().dataPort(), 10005) << "where the unit serves its tunnel now";
}

TEST_F(ModuleE2eTest, SecondBlockUnitKeepsItsTunnelPort) {
  // Without "GC" in its identity text this unit serves its tunnel from the second serial block,
  // while the setter writes the first.
  auto u = addUnit([](sim::UnitState& s) { s.identText = "DUAL-SERIAL"; });  // no "GC"
  startUnits();
  ASSERT_EQ(search(), 1);
  int rate, bits, parity, stop, flow, port;
  ASSERT_EQ(QuorvexGetSerialParameter(0, &rate, &bits, &parity, &stop, &flow, &port), 1);
  EXPECT_EQ(port, u.state().block(1).port) << "search read the second block";
  // Kept to show afterwards that the write left the second block alone.
  const sim::SerialBlock second = u.state().block(1);

  ASSERT_EQ(QuorvexSetSerialParameter(0, 1200, 8, 2, 1, 0, 10009), 1) << code();
  const sim::UnitState s = u.state();
  EXPECT_EQ(s.block(0).mode, 0x7C);
  EXPECT_EQ(s.block(0).baud, 5);
  EXPECT_EQ(s.block(0).port, 10009) << "the first block is written";
  EXPECT_EQ(s.block(1).port, second.port);
  EXPECT_EQ(s.block(1).mode, second.mode);
  ASSERT_EQ(QuorvexGetSerialParameter(0, &rate, &bits, &parity, &stop, &flow, &port), 1);
  // The slot takes over the new rate and format but not the new port: 10009 went into the first
  // block, and the tunnel does not run there.
  EXPECT_EQ(std::vector<int>({rate, bits, parity, stop, flow}),
            std::vector<int>({1200, 8, 2, 1, 0}));
  EXPECT_EQ(port, second.port);
  QuorvexSetModel(0, 0);
  // This connect would fail if the slot had taken 10009 as its port.
  EXPECT_EQ(QuorvexConnect(0), 0) << "the tunnel is still where the unit serves it";
}

// Both blocks hold the same port and the tunnel runs on the second: after a
// write of another port into the first block the slot keeps the port the
// tunnel still listens on.
TEST_F(ModuleE2eTest, SecondBlockUnitWithTheSamePortInBothBlocksKeepsIt) {
  auto u = addUnit([](sim::UnitState& s) {
    s.identText = "DUAL-SERIAL";  // an "X6" without "GC": the second block
    sim::SerialBlock first = s.block(0);
    // With the same port in both blocks, comparing ports can't tell which block the tunnel uses,
    // so the library has to decide it another way.
    first.port = 10005;
    s.setBlock(0, first);
    sim::SerialBlock second = s.block(1);
    second.port = 10005;
    s.setBlock(1, second);
  });
  startUnits();
  // The test means nothing unless the unit really runs on the second block, so that is checked
  // first.
  ASSERT_EQ(u.state().activeBlock(), 1);
  ASSERT_EQ(search(), 1);
  int rate, bits, parity, stop, flow, port;
  ASSERT_EQ(QuorvexGetSerialParameter(0, &rate, &bits, &parity, &stop, &flow, &port), 1);
  ASSERT_EQ(port, 10005);

  ASSERT_EQ(QuorvexSetSerialParameter(0, 9600, 8, 0, 1, 0, 10009), 1) << code();
  EXPECT_EQ(u.state().block(0).port, 10009) << "the first block is written";
  EXPECT_EQ(u.state().dataPort(), 10005) << "the tunnel stays on the second block's port";
  ASSERT_EQ(QuorvexGetSerialParameter(0, &rate, &bits, &parity, &stop, &flow, &port), 1);
  EXPECT_EQ(port, 10005);
  QuorvexSetModel(0, 0);
  EXPECT_EQ(QuorvexConnect(0), 0) << code();
  EXPECT_TRUE(u.waitForConnections(Service::Data, 1, 1000));
}

TEST_F(ModuleE2eTest, UnknownRateClosesTheTunnelAndSendsNothing) {
  auto u = addUnit();
  startUnits();
  ASSERT_EQ(search(), 1);
  QuorvexSetModel(0, 0);
  ASSERT_EQ(QuorvexConnect(0), 0);
  u.clearRecords();
  // 14400 is not a rate the library can encode. The call fails with code 4, yet the tunnel is
  // closed as well, so a caller has to reconnect even after this failure.
  EXPECT_EQ(QuorvexSetSerialParameter(0, 14400, 8, 0, 1, 0, 10001), 0);
  EXPECT_EQ(code(), 4);
  EXPECT_FALSE(connected(0));
  EXPECT_TRUE(u.datagrams().empty());
}

TEST_F(ModuleE2eTest, PinFunctionsAndStatesInBothDialects) {
  auto longDialect = addUnit();
  auto shortDialect = addUnit([](sim::UnitState& s) {
    // Firmware 1.4 speaks the short dialect; the unit with default settings speaks the long one.
    s.firmMajor = 1;
    s.firmMinor = 4;
  });
  startUnits();
  ASSERT_EQ(search(), 2);
  for (int i = 0; i < 2; ++i) {
    char ip[16];
    QuorvexGetIpAddress(i, ip);
    // The search order is not fixed, so the unit behind slot i is found by its address.
    sim::Unit& u = longDialect.ipText() == ip ? longDialect : shortDialect;
    const bool isLong = &u == &longDialect;
    // A copy from before the write, needed to check the bytes the setter must not touch.
    const Bytes before = u.state().pinRecord;

    ASSERT_EQ(QuorvexSetCPMode(i, 5, 7, 9, 0), 1) << code();
    const sim::UnitState s = u.state();
    EXPECT_EQ(s.pinWrites, 1);
    // The setter writes bytes 4 to 16 of the record, with the three functions 5, 7 and 9 in front.
    // Bytes 17 to 128 must come back as they were read.
    EXPECT_EQ(Bytes(s.pinRecord.begin() + 4, s.pinRecord.begin() + 17),
              (Bytes{5, 7, 9, 0, 0, 0, 0, 0, 0x80, 0, 0x80, 0, 0x80}));
    EXPECT_EQ(Bytes(s.pinRecord.begin() + 17, s.pinRecord.begin() + 129),
              Bytes(before.begin() + 17, before.begin() + 129))
        << "the rest of the record is carried through";
    int m1, m2, m3, f;
    ASSERT_EQ(QuorvexGetCPMode(i, &m1, &m2, &m3, &f), 1);
    EXPECT_EQ(std::vector<int>({m1, m2, m3, f}), std::vector<int>({5, 7, 9, 0}));

    QuorvexSetModel(i, 0);
    ASSERT_EQ(QuorvexConnect(i), i);
    // The comparison further down covers the whole log, so lines from an earlier pass would break
    // it.
    clearLog();
    logAll();
    // The last argument, 7, counts as on like a 1: the pins become 0x01 + 0x04 = 0x05, and the
    // read returns 1 for the third pin, not 7.
    ASSERT_EQ(QuorvexOutCP(i, 1, 0, 7), 1) << code();
    EXPECT_EQ(u.pins(), 0x05);
    int cp1 = -1, cp2 = -1, cp3 = -1;
    ASSERT_EQ(QuorvexInCP(i, &cp1, &cp2, &cp3), 1) << code();
    EXPECT_EQ(std::vector<int>({cp1, cp2, cp3}), std::vector<int>({1, 0, 1}));
    // Set, then read: the long dialect's two 9-byte commands, or the short
    // dialect's 02 05 and 03.
    const Bytes commands =
        isLong ? Bytes{0x1B, 0x07, 0, 0, 0, 0x05, 0, 0, 0, 0x13, 0, 0, 0, 0, 0, 0, 0, 0}
               : Bytes{0x02, 0x05, 0x03};
    EXPECT_EQ(u.received(Service::PinService), commands);
    EXPECT_EQ(u.connections(Service::PinService), 2) << "one connection per exchange";
    const std::string idx = std::to_string(i);
    EXPECT_EQ(
        logLines(),
        isLong ? (std::vector<std::string>{
                     "QuorvexOutCP", "setcp 1b0700000005000000 -> " + idx + " -> 1b05000000",
                     "QuorvexInCP", "getcp 130000000000000000 -> " + idx + " -> 1305000000"})
               : (std::vector<std::string>{"QuorvexOutCP", "setcp 0205 -> " + idx + " -> 00050000",
                                           "QuorvexInCP", "getcp 03 -> " + idx + " -> 00050000"}));
    // logAll expects the mask to be 0 before it; otherwise the next pass would log the level
    // change itself.
    QuorvexSetLogLevel(0);
    EXPECT_TRUE(connected(i)) << "the tunnel stays open";
  }
}

// A module that closes the pin-record connection without acknowledging
// stored nothing: the write fails with the peer-closed code 0, before any
// wait for the console, and keeps the four values as a failed write does.
TEST_F(ModuleE2eTest, PinRecordWriteClosedWithoutAcknowledgementFails) {
  auto u = addUnit();
  startUnits();
  ASSERT_EQ(search(), 1);
  // The fault fires on the record's 0xC7 and closes the connection before a byte of the reply.
  u.inject(Service::PinRecord, sim::Fault::closeMidReply(0).on(0xC7));
  logAll();
  const auto start = Clock::now();
  EXPECT_EQ(QuorvexSetCPMode(0, 5, 7, 9, 1), 0);
  EXPECT_EQ(code(), 0);
  EXPECT_LT(msSince(start), 900);
  // A fault is used up once its trigger arrives, so a count of 0 proves that the record was
  // delivered before the connection closed.
  EXPECT_EQ(u.faultCount(), 0) << "the record reached the module";
  EXPECT_EQ(u.connections(Service::Console), 0) << "no wait for the console";
  const auto lines = logLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("QuorvexSetCPMode:", 0) == 0; }),
            0)
      << "no result line";
  int m1, m2, m3, f;
  ASSERT_EQ(QuorvexGetCPMode(0, &m1, &m2, &m3, &f), 1);
  // The getter now shows values the module never confirmed. After a failed write they are not
  // proof of what the module holds.
  EXPECT_EQ(std::vector<int>({m1, m2, m3, f}), std::vector<int>({5, 7, 9, 1}));
  EXPECT_TRUE(network().waitUntil([&] { return u.openConnections(Service::PinRecord) == 0; }, 1000))
      << "the connection is closed";
  // With the fault used up, the same call succeeds, so the failure left nothing behind that blocks
  // a retry.
  EXPECT_EQ(QuorvexSetCPMode(0, 5, 7, 9, 1), 1) << "an acknowledged write succeeds";
}

// The short dialect's greeting: a pin service that closes before it fails
// the exchange at once, with code 0, and is sent no command.
TEST_F(ModuleE2eTest, PinServiceClosingBeforeItsGreetingFails) {
  auto u = addUnit([](sim::UnitState& s) {
    s.firmMajor = 1;
    s.firmMinor = 4;
  });
  startUnits();
  ASSERT_EQ(search(), 1);
  QuorvexSetModel(0, 0);
  ASSERT_EQ(QuorvexConnect(0), 0);
  u.inject(Service::PinService, sim::Fault::closeOnAccept());
  int cp1 = -1, cp2 = -1, cp3 = -1;
  const auto start = Clock::now();
  EXPECT_EQ(QuorvexInCP(0, &cp1, &cp2, &cp3), 0);
  EXPECT_EQ(code(), 0);
  EXPECT_LT(msSince(start), 800) << "no 100 empty receives";
  // Gives the unit time to record a command that was sent by mistake; checked at once, the list
  // could be empty just because it was early.
  sleepMs(50);
  EXPECT_TRUE(u.received(Service::PinService).empty());
  // The tunnel was not touched, so a retry works without a new connect.
  EXPECT_EQ(QuorvexInCP(0, &cp1, &cp2, &cp3), 1) << code();
}

TEST_F(ModuleE2eTest, PinServiceReplyCutShort) {
  auto u = addUnit();
  startUnits();
  ASSERT_EQ(search(), 1);
  QuorvexSetModel(0, 0);
  QuorvexSetTimeOut(0, 300);
  ASSERT_EQ(QuorvexConnect(0), 0);
  // A full reply to 0x13 has five bytes, as the getcp lines of the long dialect show. After three,
  // the receive waits for the rest until the 300 ms run out, hence code 10060.
  u.inject(Service::PinService, sim::Fault::truncate(3).on(0x13));
  logAll();
  int cp1 = 9, cp2 = 9, cp3 = 9;
  EXPECT_EQ(QuorvexInCP(0, &cp1, &cp2, &cp3), 0);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"QuorvexInCP", "getcp recv error."}));
  EXPECT_EQ(code(), 10060);
  // A partial reply changes none of the three outputs, although some of its bytes did arrive.
  EXPECT_EQ(std::vector<int>({cp1, cp2, cp3}), std::vector<int>({9, 9, 9}));
}

TEST_F(ModuleE2eTest, FactoryDefaultsThroughTheConsole) {
  auto u = addUnit();
  startUnits();
  ASSERT_EQ(search(), 1);
  QuorvexSetModel(0, 0);
  ASSERT_EQ(QuorvexConnect(0), 0);
  logAll();
  const auto start = Clock::now();
  ASSERT_EQ(QuorvexSetXPortDefault(0), 1) << code();
  EXPECT_GE(msSince(start), 1000) << "the dialogue and the store pause of one second";
  const Bytes sent = u.received(Service::Console);
  // The dialogue is an empty line, then 7, then 9, each ended by CR and LF. It runs over the
  // console's own connection, which is why the open tunnel in slot 0 survives.
  EXPECT_EQ(std::string(sent.begin(), sent.end()), "\r\n7\r\n9\r\n");
  EXPECT_EQ(u.state().factoryResets, 1);
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"QuorvexSetXPortDefault", "QuorvexSetXPortDefault:0"}));
  EXPECT_TRUE(connected(0)) << "the tunnel is left alone";
}

TEST_F(ModuleE2eTest, ConsoleThatNeverGreetsGetsNothing) {
  auto u = addUnit();
  startUnits();
  ASSERT_EQ(search(), 1);
  QuorvexSetTimeOut(0, 400);
  // The console accepts the connection but sends no greeting. The library waits for one before it
  // types, so the dialogue never starts and the settings stay as they were.
  u.inject(Service::Console, sim::Fault::silence().on(sim::trigger::kConnect));
  EXPECT_EQ(QuorvexSetXPortDefault(0), 0);
  EXPECT_EQ(code(), 10060);
  EXPECT_TRUE(u.received(Service::Console).empty());
  EXPECT_EQ(u.state().factoryResets, 0);
}

TEST_F(ModuleE2eTest, ResetSendsTheRestartMessage) {
  auto x6 = addUnit();
  auto q = addUnit([](sim::UnitState& s) { s.firmType = "_Q"; });
  startUnits();
  ASSERT_EQ(search(), 2);
  for (int i = 0; i < 2; ++i) {
    QuorvexSetModel(i, 0);
    ASSERT_EQ(QuorvexConnect(i), i);
    ASSERT_EQ(QuorvexReset(i), 1) << code();
    // A restart closes the slot's tunnel, so a caller has to connect again afterwards.
    EXPECT_FALSE(connected(i));
  }
  // The export can return before the unit has handled the datagram, so the test waits for the
  // restart to be counted instead of checking at once.
  ASSERT_TRUE(network().waitUntil(
      [&] { return x6.state().restarts == 1 && q.state().restarts == 1; }, 1000));
  EXPECT_EQ(x6.state().restartByte, '6');
  EXPECT_EQ(q.state().restartByte, 'Q');
  // The message ends with the unit's firmware type, here 'X' and '6'. A unit of type "_Q" gets 'Q'
  // as the last byte, so a wrong type in the slot would send the wrong message.
  EXPECT_EQ(x6.datagrams().back().data, (Bytes{0x00, 0x00, 0x03, 0x58, 0x36}));
}

TEST_F(ModuleE2eTest, PerformanceModeWaitsForTheModule) {
  auto u = addUnit();
  startUnits();
  ASSERT_EQ(search(), 1);
  QuorvexSetModel(0, 0);
  ASSERT_EQ(QuorvexConnect(0), 0);
  u.clearRecords();
  // The module answers no setup query for a while after the switch.
  u.inject(Service::Config, sim::Fault::silence().on(0xF8).times(2).afterWrite());
  const auto start = Clock::now();
  ASSERT_EQ(QuorvexSetPerformance(0, 5), 1) << code();
  const long long took = msSince(start);
  // The expected time is a fixed pause of 2 s plus 1 s for each of the two unanswered queries. The
  // test accepts 3900 ms up to just under 5500 ms, leaving 100 ms for clock differences below and
  // 1.5 s for a busy machine above.
  EXPECT_GE(took, 2000 + 2 * 1000 - 100);
  EXPECT_LT(took, 2000 + 2 * 1000 + 1500);
  const sim::UnitState s = u.state();
  EXPECT_EQ(s.performanceWrites, 1);
  EXPECT_EQ(s.performanceByte, 0x80);
  const auto got = datagramData(u);
  // Four datagrams are the message, the two queries met with silence and the one that was
  // answered; polling stops at the first answer.
  ASSERT_EQ(got.size(), 4u) << "the message and three setup queries";
  EXPECT_EQ(got[0].size(), 88u);
  EXPECT_EQ(got[0][3], 0xC3);
  for (int k = 1; k < 4; ++k) EXPECT_EQ(got[k], (Bytes{0, 0, 0, 0xF8}));
  EXPECT_FALSE(connected(0));
}

TEST_F(ModuleE2eTest, UnacknowledgedPerformanceFailsWithTheTimeout) {
  auto u = addUnit();
  startUnits();
  ASSERT_EQ(search(), 1);
  QuorvexSetTimeOut(0, 300);
  u.inject(Service::Config, sim::Fault::silence().on(0xC3));
  // No tunnel was opened, so the call fails for the missing acknowledgement alone: the message
  // goes out as a datagram, not through a connected slot.
  EXPECT_EQ(QuorvexSetPerformance(0, 0), 0);
  EXPECT_EQ(code(), 10060);
}

TEST_F(ModuleE2eTest, AddressAssignmentByMacTailAndToTheFirstReply) {
  auto a = addUnit();
  auto b = addUnit();
  startUnits();
  const sim::UnitState sa = a.state();
  // The module is picked by the last two bytes of its MAC address. The message is broadcast, so
  // other modules may see it too, and only the one with that tail takes the address.
  ASSERT_EQ(QuorvexSetIpAddress(sa.mac[4], sa.mac[5], 192, 168, 0, 10), 1);
  ASSERT_TRUE(network().waitUntil([&] { return a.state().ipAssigned; }, 1000));
  // The expected bytes are 192, 168, 0 and 10. The zero among them would end a string comparison
  // early, so the bytes are compared by length.
  EXPECT_EQ(0, std::memcmp(a.state().assignedIp, "\xC0\xA8\x00\x0A", 4));
  EXPECT_FALSE(b.state().ipAssigned);
  EXPECT_TRUE(a.datagrams().back().broadcast);

  a.clearRecords();
  b.clearRecords();
  ASSERT_EQ(QuorvexFirstFoundSetIpAddress(300, 10, 0, 0, 7), 1) << code();
  // Which module answers first is not known, so there is no single unit to wait for; the pause
  // lets both handle what they received.
  sleepMs(100);
  const int assigned = (a.state().ipSetups > 0 ? 1 : 0) + (b.state().ipSetups > 0 ? 1 : 0);
  EXPECT_EQ(assigned, 1) << "only the first reply's module is addressed";
  for (const sim::Unit* u : {&a, &b}) {
    const auto got = u->datagrams();
    // Both units receive the same two datagrams because they are broadcast. The count above shows
    // that just one of them acted on the second.
    ASSERT_EQ(got.size(), 2u) << "the discovery query (no probe) and one IP-SETUP";
    EXPECT_EQ(got[0].data, (Bytes{0, 0, 0, 0xF6}));
    EXPECT_EQ(got[1].data.size(), 20u);
    // The new address is the last four of the 20 bytes, in the order it is written: 10.0.0.7.
    EXPECT_EQ(Bytes(got[1].data.end() - 4, got[1].data.end()), (Bytes{10, 0, 0, 7}));
  }
}

// The library's socket layer is started by QuorvexInit alone: simulated
// units running in this process keep their own (Linux, where the library
// carries its own copy of the layer), so after QuorvexEnd both address
// exports fail with 10093 and the unit receives nothing from them. The
// IP-SETUP of a later initialised period is the last datagram, and the first.
TEST_F(ModuleE2eTest, AddressExportsSendNothingAfterQuorvexEnd) {
#ifdef _WIN32
  GTEST_SKIP() << "Winsock is started once per process: the units here start it for the library too";
#endif
  auto u = addUnit();
  startUnits();
  const sim::UnitState s = u.state();
  QuorvexEnd();
  EXPECT_EQ(QuorvexSetIpAddress(s.mac[4], s.mac[5], 192, 168, 0, 10), 0);
  EXPECT_EQ(code(), 10093);
  // The two exports report failure differently: 0 from the one by MAC tail, -1 from this one. A
  // test for zero would miss this failure.
  EXPECT_EQ(QuorvexFirstFoundSetIpAddress(100, 10, 0, 0, 7), -1);
  EXPECT_EQ(code(), 10093);

  // Starting the library again lets a real assignment arrive as a marker, so the test need not
  // guess how long to wait for datagrams that should not come.
  ASSERT_EQ(QuorvexInit(), 1);
  ASSERT_EQ(QuorvexSetIpAddress(s.mac[4], s.mac[5], 10, 0, 0, 8), 1);
  ASSERT_TRUE(network().waitUntil([&] { return u.state().ipAssigned; }, 1000));
  const auto got = u.datagrams();
  // The test never searches, so there is no discovery query to count. A datagram from either
  // failed call would make this 2 or more.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Bytes(got[0].data.end() - 4, got[0].data.end()), (Bytes{10, 0, 0, 8}));
}

}  // namespace
}  // namespace qvx::test
