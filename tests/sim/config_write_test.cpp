// Writes to the module: setup record, performance, IP-SETUP, restart and the
// pin record over TCP; the console's absence after a write.
#include <thread>

#include "raw.h"

namespace qvx::simtest {
namespace {

using namespace qvx::sim;

// Edits messages byte by byte, sends them to one simulated unit and checks three sides of a write:
// the acknowledgement on the wire, the UnitState left behind and the ports that answer afterwards.
// SetUp starts the network with a default unit; setupRecord fetches the current record, so that a
// write changes chosen bytes and keeps the rest. In the acknowledged writes the answer is the
// command code plus one, as in 0xFD and 0xFE. Where no answer is due, the tests collect for a
// fixed time and then look at what the unit recorded.
class ConfigWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    unit_ = net_.addUnit();
    ASSERT_TRUE(net_.start()) << net_.error();
  }

  // Uses EXPECT because the ASSERT macros need a function returning void. After a timeout it still
  // returns, so callers check the size before indexing.
  Bytes setupRecord() {
    Udp udp;
    udp.sendTo(unit_.endpoint(Service::Config), query(0xF8));
    Reply r;
    EXPECT_TRUE(udp.receive(&r, 1000));
    return r.data;
  }

  SocketLayer sockets_;
  Network net_{"127.0.0.10"};
  Unit unit_;
};

TEST_F(ConfigWrite, SetupWriteIsAcknowledgedStoredAndMovesTheDataPort) {
  Bytes rec = setupRecord();
  ASSERT_EQ(rec.size(), 124u);
  // Byte 3 is the command code: 0xFD turns the record just read into a write of the same 124
  // bytes.
  rec[3] = 0xFD;
  rec[20] = 0xC4;
  rec[21] = 0x08;
  rec[22] = 0x02;
  // The port goes low byte first: 0x70 + 0x11 * 256 = 112 + 4352 = 4464.
  rec[24] = 0x70;  // port 0x1170 = 4464
  rec[25] = 0x11;
  Udp udp;
  ASSERT_TRUE(udp.sendTo(unit_.endpoint(Service::Config), rec));
  Reply ack;
  ASSERT_TRUE(udp.receive(&ack, 1000));
  EXPECT_EQ(ack.data, (Bytes{0, 0, 0, 0xFE}));
  EXPECT_EQ(ack.from.text(), "127.0.0.10:30718");

  const UnitState s = unit_.state();
  EXPECT_EQ(s.setupWrites, 1);
  EXPECT_EQ(s.block(0).mode, 0xC4);
  EXPECT_EQ(s.block(0).baud, 0x08);
  EXPECT_EQ(s.block(0).flow, 0x02);
  EXPECT_EQ(s.dataPort(), 4464);
  // The record read back is the written one, header aside.
  const Bytes again = setupRecord();
  EXPECT_EQ(Bytes(again.begin() + 4, again.end()), Bytes(rec.begin() + 4, rec.end()));
  Tcp data;
  EXPECT_EQ(data.connect(at("127.0.0.10", 4464)), 0);
  Tcp old;
  // The port moves and is not merely added: the one served before the write must now refuse.
  EXPECT_EQ(old.connect(at("127.0.0.10", 10001)), net::kErrConnRefused);
}

TEST_F(ConfigWrite, WritesOfTheWrongLengthAreIgnored) {
  Udp udp;
  // Both messages carry a valid command code and are one byte short of the accepted 124 and 88, so
  // length alone decides.
  Bytes shortRecord(123, 0);
  shortRecord[3] = 0xFD;
  Bytes performance(87, 0);
  performance[3] = 0xC3;
  ASSERT_TRUE(udp.sendTo(unit_.endpoint(Service::Config), shortRecord));
  ASSERT_TRUE(udp.sendTo(unit_.endpoint(Service::Config), performance));
  EXPECT_TRUE(udp.collect(200).empty());
  EXPECT_EQ(unit_.state().setupWrites, 0);
  EXPECT_EQ(unit_.state().performanceWrites, 0);
  // The unit did receive both, so the silence above is a refusal and not a lost datagram.
  EXPECT_EQ(unit_.datagrams().size(), 2u);
}

TEST_F(ConfigWrite, PerformanceMessageRecordsByte87) {
  Udp udp;
  // Ending with 0x00 shows that a later write clears the byte again.
  for (std::uint8_t flag : {std::uint8_t{0x80}, std::uint8_t{0x00}}) {
    Bytes m(88, 0);
    m[3] = 0xC3;
    m[87] = flag;
    ASSERT_TRUE(udp.sendTo(unit_.endpoint(Service::Config), m));
    Reply ack;
    ASSERT_TRUE(udp.receive(&ack, 1000));
    EXPECT_EQ(ack.data, (Bytes{0, 0, 0, 0xC4}));
    EXPECT_EQ(unit_.state().performanceByte, flag);
  }
  EXPECT_EQ(unit_.state().performanceWrites, 2);
}

TEST_F(ConfigWrite, IpSetupTakesEffectOnlyForTheMatchingMacTail) {
  SIM_REQUIRE_PRIVATE_NAMESPACE();
  Unit other = net_.addUnit();  // 127.0.0.11, MAC tail 00 0b
  ASSERT_TRUE(other.valid()) << net_.error();
  Bytes m = {0, 0, 0, 0xFC, 'I', 'P', '-', 'S', 'E', 'T', 'U', 'P', 0, 0, 0x00, 0x0B, 192, 168, 0, 10};
  Udp udp(true);
  ASSERT_TRUE(udp.sendTo(broadcastEndpoint(), m));
  ASSERT_TRUE(other.waitForDatagrams(1, 1000));
  // No reply marks the end of handling here. Without this wait, a false ipAssigned on the first
  // unit could just mean that the broadcast had not reached it yet.
  ASSERT_TRUE(unit_.waitForDatagrams(1, 1000));
  EXPECT_TRUE(udp.collect(150).empty());  // no reply
  const UnitState s = other.state();
  EXPECT_TRUE(s.ipAssigned);
  EXPECT_EQ(Bytes(s.assignedIp, s.assignedIp + 4), (Bytes{192, 168, 0, 10}));
  EXPECT_FALSE(unit_.state().ipAssigned);
  EXPECT_EQ(other.ipText(), "127.0.0.11");  // still served at its loopback address
}

TEST_F(ConfigWrite, RestartSendsNothingAndTheConsoleIsAwayForAWhile) {
  // Set before the restart that starts the absence. The refused connect comes about 100 ms in,
  // well within the 400 ms.
  unit_.setConsoleAwayMs(400);
  Udp udp;
  ASSERT_TRUE(udp.sendTo(unit_.endpoint(Service::Config), Bytes{0, 0, 3, 0x58, 0x36}));
  EXPECT_TRUE(udp.collect(100).empty());
  EXPECT_EQ(unit_.state().restarts, 1);
  EXPECT_EQ(unit_.state().restartByte, 0x36);
  Tcp console;
  EXPECT_EQ(console.connect(unit_.endpoint(Service::Console)), net::kErrConnRefused);
  ASSERT_TRUE(net_.waitUntil([&] { return console.connect(unit_.endpoint(Service::Console)) == 0; },
                             2000));
}

TEST_F(ConfigWrite, PinRecordWriteOverTcpIsAcknowledgedAndStored) {
  unit_.setConsoleAwayMs(300);
  Udp udp;
  udp.sendTo(unit_.endpoint(Service::Config), query(0xE7));
  Reply r;
  ASSERT_TRUE(udp.receive(&r, 1000));
  Bytes rec = r.data;
  rec[3] = 0xC7;
  rec[4] = 4;
  rec[5] = 2;
  rec[6] = 1;
  rec[129] = 0x01;
  Tcp tcp(unit_.endpoint(Service::PinRecord));
  ASSERT_TRUE(tcp.open());
  // In two pieces, as a stream may carry it.
  ASSERT_TRUE(tcp.send(Bytes(rec.begin(), rec.begin() + 60)));
  // The pause makes it likely that the unit reads 60 bytes and then 70, so it has to join them
  // into one 130-byte record.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(tcp.send(Bytes(rec.begin() + 60, rec.end())));
  EXPECT_EQ(tcp.read(4), (Bytes{0, 0, 0, 0xC8}));
  const UnitState s = unit_.state();
  EXPECT_EQ(s.pinWrites, 1);
  // Pins count from 1: pin 1 is the value written to byte 4.
  EXPECT_EQ(s.pinFunction(1), 4);
  EXPECT_EQ(s.cpFlagByte(), 0x01);
  EXPECT_EQ(unit_.received(Service::PinRecord), rec);
  Tcp console;
  // Must run within the 300 ms set at the top, or the console would be back.
  EXPECT_EQ(console.connect(unit_.endpoint(Service::Console)), net::kErrConnRefused);
}

}  // namespace
}  // namespace qvx::simtest
