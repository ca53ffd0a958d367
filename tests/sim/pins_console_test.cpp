// The module's pin service in both dialects, and the setup console dialogue.
#include "raw.h"

namespace qvx::simtest {
namespace {

using namespace qvx::sim;

// Drives the module's two dialogue services over TCP: the pin service, whose dialect follows the
// firmware version, and the text console. A test calls start with a version, connects, and checks
// the replies along with the unit's state. The console tests wait for each prompt before they send
// the next line, so input and menu stay in step.
class ModuleServices : public ::testing::Test {
 protected:
  // The version chooses the dialect: 1.4 gives the short one, 1.5 the long one. Pins start at
  // 0x05, so a first read has a known value that differs from the 0x06 written later.
  Unit start(int major, int minor) {
    UnitState s;
    s.firmMajor = major;
    s.firmMinor = minor;
    s.pins = 0x05;
    Unit u = net_.addUnit(s);
    EXPECT_TRUE(net_.start()) << net_.error();
    return u;
  }
  SocketLayer sockets_;
  Network net_{"127.0.0.10"};
};

TEST_F(ModuleServices, ShortDialectGreetsAndAnswersInFourBytes) {
  Unit u = start(1, 4);  // 140
  Tcp tcp(u.endpoint(Service::PinService));
  ASSERT_TRUE(tcp.open());
  // The greeting has to be taken off the stream first, or its bytes would be read as part of the
  // next four-byte answer.
  const Bytes hello = tcp.readOnce();
  EXPECT_FALSE(hello.empty());
  EXPECT_LE(hello.size(), 7u);
  ASSERT_TRUE(tcp.send(Bytes{0x03}));
  EXPECT_EQ(tcp.read(4), (Bytes{0x00, 0x05, 0x00, 0x00}));
  // The short write is two bytes, and its answer carries the new pins in byte 1, just as a read
  // does.
  ASSERT_TRUE(tcp.send(Bytes{0x02, 0x06}));
  EXPECT_EQ(tcp.read(4), (Bytes{0x00, 0x06, 0x00, 0x00}));
  EXPECT_EQ(u.pins(), 0x06);
  // The long dialect's commands mean nothing here.
  ASSERT_TRUE(tcp.send(Bytes{0x13, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(tcp.readQuiet(100).empty());
}

TEST_F(ModuleServices, LongDialectFromVersion150) {
  Unit u = start(1, 5);
  Tcp tcp(u.endpoint(Service::PinService));
  ASSERT_TRUE(tcp.open());
  EXPECT_TRUE(tcp.readQuiet(100).empty());  // no greeting
  ASSERT_TRUE(tcp.send(Bytes{0x13, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(tcp.read(5), (Bytes{0x13, 0x05, 0, 0, 0}));
  // Commands are nine bytes and answers five. The new levels stand at byte 5, and the answer
  // returns them after the command code.
  ASSERT_TRUE(tcp.send(Bytes{0x1B, 0x07, 0, 0, 0, 0x06, 0, 0, 0}));
  EXPECT_EQ(tcp.read(5), (Bytes{0x1B, 0x06, 0, 0, 0}));
  EXPECT_EQ(u.pins(), 0x06);
  // Two commands of nine bytes each.
  EXPECT_EQ(u.received(Service::PinService).size(), 18u);
}

TEST_F(ModuleServices, ConsoleDialogueStoresFactoryDefaults) {
  Unit u = start(6, 1);
  u.modify([](UnitState& s) {
    s.setDataPort(10005);  // changed after creation; the factory port is 10001
    s.consoleAwayMs = 300;
  });
  Tcp tcp(u.endpoint(Service::Console));
  ASSERT_TRUE(tcp.open());
  EXPECT_NE(tcp.readUntil("Press Enter to go into Setup Mode").find("Press Enter"), std::string::npos);
  ASSERT_TRUE(tcp.send("\r\n"));
  EXPECT_NE(tcp.readUntil("Your choice").find("Your choice"), std::string::npos);
  // Choice 7 loads the defaults within the dialogue and shows the menu again; they take hold when
  // 9 stores them.
  ASSERT_TRUE(tcp.send("7\r\n"));
  EXPECT_NE(tcp.readUntil("Your choice").find("Your choice"), std::string::npos);
  ASSERT_TRUE(tcp.send("9\r\n"));
  EXPECT_NE(tcp.readUntil("Parameters stored ...").find("Parameters stored ..."), std::string::npos);
  EXPECT_TRUE(tcp.closedByPeer());
  EXPECT_EQ(u.received(Service::Console), (Bytes{0x0D, 0x0A, '7', 0x0D, 0x0A, '9', 0x0D, 0x0A}));
  const UnitState s = u.state();
  EXPECT_EQ(s.factoryResets, 1);
  EXPECT_EQ(s.dataPort(), 10001);
  Tcp again;
  // Storing sends the console away for the 300 ms set above, so this must follow promptly.
  EXPECT_EQ(again.connect(u.endpoint(Service::Console)), net::kErrConnRefused);
}

TEST_F(ModuleServices, ConsoleQuitWithoutSavingKeepsTheSettings) {
  Unit u = start(6, 1);
  u.setDataPort(10005);
  Tcp tcp(u.endpoint(Service::Console));
  tcp.readUntil("Setup Mode");
  // A lone carriage return counts as Enter too.
  tcp.send("\r");
  tcp.readUntil("Your choice");
  tcp.send("7\r");
  tcp.readUntil("Your choice");
  // Choice 8 leaves without storing, so the defaults loaded by 7 are dropped and port 10005
  // remains.
  tcp.send("8\r");
  EXPECT_TRUE(tcp.closedByPeer());
  EXPECT_EQ(u.state().dataPort(), 10005);
  EXPECT_EQ(u.state().factoryResets, 0);
}

}  // namespace
}  // namespace qvx::simtest
