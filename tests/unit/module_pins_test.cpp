// Configurable pins: the pin record written by QuorvexSetCPMode (function
// bytes and flag bytes), the held codes, and the pin service's two dialects
// through getcp, setcp, QuorvexInCP and QuorvexOutCP.
#include <filesystem>
#include <memory>
#include <mutex>

#include "fake_module.h"
#include "library_fixture.h"
#include "module/pins.h"
#include "transport/config_protocol.h"

namespace qvx::test {
namespace {

class CPModeTest : public LibraryTest {
 protected:
  // Slot 0 at the module, with a held pin record of 0x5A everywhere.
  DeviceRecord& unitAt(FakeModule& module) {
    DeviceRecord& r = foundSlot(0);
    r.address = module.address();
    net::formatDotted(module.ip(), r.ipText);
    r.timeoutMs = 300;
    // The uniform filling shows which bytes of the sent record the call replaces. Byte 129 gets a
    // different value because it is the one after the filled stretch that must be replaced too.
    std::memset(r.pinRecord, 0x5A, sizeof r.pinRecord);
    r.pinRecord[129] = 0x77;
    return r;
  }
};

TEST_F(CPModeTest, RecordCarriesCodesAndFlagBytes) {
  // Bytes 4 to 6 are the low bytes of the three codes. A code that its pin accepts also sets 0x80
  // in record byte 7 + code: 5, 7 and 9 mark bytes 12, 14 and 16. Byte 15 is marked when the flag
  // is not zero, and byte 129 is the flag's low byte, so 0x1FF gives 0xFF. In the row with 261 the
  // low byte 5 is written but byte 12 stays 0, because the whole value is checked.
  const struct {
    int mode1, mode2, mode3, flag;
    Bytes bytes4to16;
    std::uint8_t byte129;
  } cases[] = {
      {5, 7, 9, 0, {0x05, 0x07, 0x09, 0, 0, 0, 0, 0, 0x80, 0, 0x80, 0, 0x80}, 0x00},
      {4, 2, 1, 1, {0x04, 0x02, 0x01, 0, 0x80, 0x80, 0, 0x80, 0, 0, 0, 0x80, 0}, 0x01},
      {0, 6, 3, 0x1FF, {0x00, 0x06, 0x03, 0x80, 0, 0, 0x80, 0, 0, 0x80, 0, 0x80, 0}, 0xFF},
      {3, 0, 8, 2, {0x03, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0}, 0x02},    // pins refusing
      {261, 1, 2, 0, {0x05, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x00},  // 261: no code of pin 1
  };
  FakeModule module(71);
  module.startConsole();
  int n = 0;
  for (const auto& c : cases) {
    // Refills the held record each round, so the bytes expected to pass through are 0x5A again.
    unitAt(module);
    ASSERT_EQ(QuorvexSetCPMode(0, c.mode1, c.mode2, c.mode3, c.flag), 1) << c.mode1;
    EXPECT_EQ(lastError(), 0);
    const auto records = module.pinRecords();
    // The module keeps the records of earlier rounds, hence the running count and the look at the
    // last one.
    ASSERT_EQ(records.size(), static_cast<std::size_t>(++n));
    const Bytes& got = records.back();
    ASSERT_EQ(got.size(), 130u);
    // Everything but byte 3, bytes 4 to 16 and byte 129 must come from the held record unchanged.
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 3), (Bytes{0x5A, 0x5A, 0x5A}));
    EXPECT_EQ(got[3], 0xC7);
    EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 17), c.bytes4to16) << c.mode1;
    EXPECT_EQ(Bytes(got.begin() + 17, got.begin() + 129), Bytes(112, 0x5A));
    EXPECT_EQ(got[129], c.byte129);
    int m1 = 0, m2 = 0, m3 = 0, f = 0;
    // The slot keeps the full ints while the wire gets single bytes: 261 and 0x1FF come back
    // whole.
    ASSERT_EQ(QuorvexGetCPMode(0, &m1, &m2, &m3, &f), 1);
    EXPECT_EQ(std::vector<int>({m1, m2, m3, f}),
              std::vector<int>({c.mode1, c.mode2, c.mode3, c.flag}))
        << "held whole, as passed";
    EXPECT_EQ(gTable[0].pinRecord[4], 0x5A) << "the held record is not changed";
  }
  // Each successful set makes one connection to the setup console.
  EXPECT_EQ(module.consoleAccepts(n), n);
  EXPECT_TRUE(module.datagrams().empty()) << "the record goes over TCP only";
}

TEST_F(CPModeTest, SetClosesTheTunnelAndLogs) {
  FakeModule module(72);
  module.startConsole();
  LoopbackPeer tunnel([](net::Socket s) { receiveUpTo(s, 1, 2000); });
  connectSlot(0, tunnel.port());
  gTable[0].address = module.address();
  gTable[0].timeoutMs = 300;
  // Logging starts after the connection is made, so the first line is that of the set.
  logAll();
  ASSERT_EQ(QuorvexSetCPMode(0, 5, 7, 9, 0), 1);
  EXPECT_EQ(gTable[0].connected, 0);
  int m1, m2, m3, f;
  ASSERT_EQ(QuorvexGetCPMode(0, &m1, &m2, &m3, &f), 1);
  // The tunnel is closed inside the set, between its name and its result. The get adds a result
  // line with the values it hands out.
  EXPECT_EQ(logTexts(),
            (std::vector<std::string>{"QuorvexSetCPMode", "QuorvexClose", "QuorvexClose:0",
                                      "QuorvexSetCPMode:0:5:7:9:0", "QuorvexGetCPMode",
                                      "QuorvexGetCPMode:0:5:7:9:0"}));
}

TEST_F(CPModeTest, FailuresAndWhatTheSlotHoldsAfterThem) {
  const int before = openDescriptorCount();
  {
    FakeModule module(73);
    module.startConsole();
    DeviceRecord& r = unitAt(module);
    // Known codes, different from those passed below, so that it can be told whether a failed call
    // replaced them.
    r.cpMode1 = 1;
    r.cpMode2 = 2;
    r.cpMode3 = 3;
    r.cpFlag = 0;
    // Nothing listens on TCP at this port: the codes are not taken.
    r.address = net::withPort(module.address(),
                              static_cast<std::uint16_t>(net::portOf(module.address()) ^ 0x4000));
    EXPECT_EQ(QuorvexSetCPMode(0, 5, 7, 9, 1), 0);
    // 10061 is the Winsock code for a refused connection. The port in use is the module's with one
    // bit flipped, so it is sure to differ: 30718 would become 14334.
    EXPECT_EQ(lastError(), 10061);
    EXPECT_EQ(r.cpMode1, 1);

    // A module that takes the record but never acknowledges it: the codes
    // are held already.
    r.address = module.address();
    // An empty answer means no acknowledgement. The call then fails with the timeout, but unlike
    // the refused connection it has already stored the new codes.
    module.answerPinRecord({});
    EXPECT_EQ(QuorvexSetCPMode(0, 5, 7, 9, 1), 0);
    EXPECT_EQ(lastError(), 10060);
    EXPECT_EQ(std::vector<int>({r.cpMode1, r.cpMode2, r.cpMode3, r.cpFlag}),
              std::vector<int>({5, 7, 9, 1}));
    // Neither failure goes on to the setup console.
    EXPECT_EQ(module.consoleAccepts(0), 0);
  }
  if (before >= 0) {
    EXPECT_EQ(openDescriptorCount(), before) << "every socket is closed";
  }
}

TEST_F(CPModeTest, GetReportsHeldValuesAndRefusesNullOutputs) {
  DeviceRecord& r = foundSlot(0);
  // Values that fit no pin are reported as they are held; the get does not check or narrow them.
  r.cpMode1 = 261;
  r.cpMode2 = -4;
  r.cpMode3 = 9;
  r.cpFlag = 1;
  int m1 = 0, m2 = 0, m3 = 0, f = 0;
  ASSERT_EQ(QuorvexGetCPMode(0, &m1, &m2, &m3, &f), 1);
  EXPECT_EQ(std::vector<int>({m1, m2, m3, f}), std::vector<int>({261, -4, 9, 1}));
  // The same mark in all four outputs, so that the comparison at the end shows that neither
  // refused call wrote to one of them, not even those before the null.
  m1 = m2 = m3 = f = 42;
  EXPECT_EQ(QuorvexGetCPMode(0, &m1, &m2, nullptr, &f), 0);
  EXPECT_EQ(lastError(), 6);
  EXPECT_EQ(QuorvexGetCPMode(1, &m1, &m2, &m3, &f), 0);
  EXPECT_EQ(lastError(), 3);
  EXPECT_EQ(std::vector<int>({m1, m2, m3, f}), std::vector<int>({42, 42, 42, 42}));
}

// A pin service that optionally greets, then records one command of the
// expected length and answers it.
class PinService {
 public:
  // commandLength must be the exact length of the expected command: if it is larger, serve() waits
  // up to 2 seconds for the rest before it replies.
  PinService(Bytes greeting, int commandLength, Bytes reply)
      : greeting_(std::move(greeting)),
        commandLength_(commandLength),
        reply_(std::move(reply)),
        peer_([this](net::Socket s) { serve(s); }) {}
  std::uint16_t port() const { return peer_.port(); }
  int accepted() const { return peer_.accepted(); }
  // Returns a copy under the lock, because serve() may be adding bytes on the peer's side at the
  // same time.
  Bytes received() {
    std::lock_guard<std::mutex> g(mutex_);
    return received_;
  }

 private:
  // The command is stored before the reply goes out, so a test whose call got its reply can read
  // the complete command. An empty greeting or reply is simply not sent, which plays a service
  // that stays silent.
  void serve(net::Socket s) {
    if (!greeting_.empty()) sendAll(s, greeting_.data(), static_cast<int>(greeting_.size()));
    const std::string got = receiveUpTo(s, commandLength_, 2000);
    {
      std::lock_guard<std::mutex> g(mutex_);
      received_.insert(received_.end(), got.begin(), got.end());
    }
    if (!reply_.empty()) sendAll(s, reply_.data(), static_cast<int>(reply_.size()));
    receiveUpTo(s, 1, 1500);  // until the library closes
  }
  Bytes greeting_;
  int commandLength_;
  Bytes reply_;
  std::mutex mutex_;
  Bytes received_;
  // Declared last so that it is built after, and destroyed before, the members that serve() uses;
  // a connection could otherwise reach them too early or too late.
  LoopbackPeer peer_;
};

class PinStateTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // Logging is on for every test here; those that loop remove the file at the start of each
    // round.
    logAll();
    tunnel_ = std::make_unique<LoopbackPeer>([](net::Socket s) { receiveUpTo(s, 1, 4000); });
  }
  void TearDown() override {
    QuorvexEnd();
    tunnel_.reset();
    LibraryTest::TearDown();
  }
  void clearLogFile() { std::filesystem::remove(dir() / "QuorvexLog.csv"); }
  // Slot 0 connected to a tunnel peer, with the pin service at its cpPort
  // and a module firmware version of major * 100 + minor * 10.
  void prepare(const PinService& service, int major, int minor) {
    // The slot is connected first and then given the pin port, so tunnel and pin service are
    // separate connections to separate peers.
    connectSlot(0, tunnel_->port());
    DeviceRecord& r = gTable[0];
    r.cpPort = service.port();
    r.firmMajor = static_cast<std::uint8_t>(major);
    r.firmMinor = static_cast<std::uint8_t>(minor);
    r.timeoutMs = 300;
  }
  std::unique_ptr<LoopbackPeer> tunnel_;
};

const Bytes kGreeting = bytesOf(std::string("CPSRV01"));
// The long read command is 0x13 followed by eight zero bytes, against the single byte 0x03 of the
// short dialect.
const Bytes kLongGet = {0x13, 0, 0, 0, 0, 0, 0, 0, 0};

TEST_F(PinStateTest, ReadInBothDialects) {
  // Version 1.4 uses the short dialect (greeting, 1-byte command, 4-byte reply), 1.5 and later
  // versions the long one (no greeting, 9 bytes, 5-byte reply). The pins are the low three bits of
  // the second reply byte in both: 0x05 gives 1, 0, 1, and 0xFA gives 0, 1, 0 with its upper bits
  // ignored.
  const struct {
    int major, minor;
    bool greets;
    Bytes command;
    Bytes reply;
    int cp1, cp2, cp3;
    std::string trace;
  } cases[] = {
      {1, 4, true, {0x03}, {0x00, 0x05, 0x00, 0x00}, 1, 0, 1, "getcp 03 -> 0 -> 00050000"},
      {1,
       5,
       false,
       kLongGet,
       {0x13, 0xFA, 1, 2, 3},
       0,
       1,
       0,
       "getcp 130000000000000000 -> 0 -> 13fa010203"},
      {6,
       1,
       false,
       kLongGet,
       {0, 0x07, 0, 0, 0},
       1,
       1,
       1,
       "getcp 130000000000000000 -> 0 -> 0007000000"},
  };
  for (const auto& c : cases) {
    clearLogFile();
    PinService service(c.greets ? kGreeting : Bytes{}, static_cast<int>(c.command.size()), c.reply);
    prepare(service, c.major, c.minor);
    // -1 is no pin state, so an output that was not written would show.
    int cp1 = -1, cp2 = -1, cp3 = -1;
    ASSERT_EQ(QuorvexInCP(0, &cp1, &cp2, &cp3), 1) << c.trace;
    EXPECT_EQ(service.received(), c.command);
    EXPECT_EQ(std::vector<int>({cp1, cp2, cp3}), std::vector<int>({c.cp1, c.cp2, c.cp3}));
    EXPECT_EQ(logTexts(), (std::vector<std::string>{"QuorvexInCP", c.trace}))
        << "no result line of its own";
    EXPECT_EQ(gTable[0].connected, 1) << "the tunnel stays open";
    // Ends this round's tunnel before the slot is connected again.
    QuorvexClose(0);
  }
}

TEST_F(PinStateTest, SetInBothDialects) {
  // A value other than 0 sets its pin's bit: 0, 5, -1 gives binary 110, which is 0x06. The short
  // command carries it in its second byte, the long one in byte 5. The replies differ in each row
  // because their content is logged but does not decide the result.
  const struct {
    int major, minor;
    bool greets;
    int cp1, cp2, cp3;
    Bytes command;
    Bytes reply;
    std::string trace;
  } cases[] = {
      {1, 4, true, 0, 5, -1, {0x02, 0x06}, {1, 2, 3, 4}, "setcp 0206 -> 0 -> 01020304"},
      {1,
       5,
       false,
       0,
       5,
       -1,
       {0x1B, 0x07, 0, 0, 0, 0x06, 0, 0, 0},
       {9, 8, 7, 6, 5},
       "setcp 1b0700000006000000 -> 0 -> 0908070605"},
      {6,
       1,
       false,
       1,
       0,
       0,
       {0x1B, 0x07, 0, 0, 0, 0x01, 0, 0, 0},
       {0, 0, 0, 0, 0},
       "setcp 1b0700000001000000 -> 0 -> 0000000000"},
  };
  for (const auto& c : cases) {
    clearLogFile();
    PinService service(c.greets ? kGreeting : Bytes{}, static_cast<int>(c.command.size()), c.reply);
    prepare(service, c.major, c.minor);
    ASSERT_EQ(QuorvexOutCP(0, c.cp1, c.cp2, c.cp3), 1) << c.trace;
    EXPECT_EQ(service.received(), c.command);
    EXPECT_EQ(logTexts(), (std::vector<std::string>{"QuorvexOutCP", c.trace}));
    QuorvexClose(0);
  }
}

TEST_F(PinStateTest, ReplyCutShortFailsWithTheRecvErrorLine) {
  for (bool reading : {true, false}) {
    clearLogFile();
    // Three bytes where the long dialect expects five. The service then keeps the connection open,
    // so the library runs into its timeout instead of seeing a close.
    PinService service({}, 9, {0x13, 0x01, 0x00});
    prepare(service, 6, 1);
    int cp1 = 7, cp2 = 7, cp3 = 7;
    // The inner functions are called directly, which is why the log below has no export name in
    // front of the error line.
    const int result = reading ? getcp(0, &cp1, &cp2, &cp3) : setcp(0, 1, 1, 1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(lastError(), 10060);
    EXPECT_EQ(std::vector<int>({cp1, cp2, cp3}), std::vector<int>({7, 7, 7}));
    EXPECT_EQ(logTexts(), std::vector<std::string>{"getcp recv error."})
        << "the same text for reads and sets";
    QuorvexClose(0);
  }
}

TEST_F(PinStateTest, ShortDialectWithoutGreetingFailsBeforeSending) {
  PinService service({}, 1, {0, 1, 0, 0});
  // Version 1.4 makes the library wait for a greeting that this service does not send. The command
  // must not go out before it.
  prepare(service, 1, 4);
  int cp1 = 7, cp2 = 7, cp3 = 7;
  EXPECT_EQ(getcp(0, &cp1, &cp2, &cp3), 0);
  EXPECT_EQ(lastError(), 10060);
  EXPECT_TRUE(logTexts().empty()) << "no error line for the greeting";
  EXPECT_TRUE(service.received().empty());
  QuorvexClose(0);
}

TEST_F(PinStateTest, RefusedServiceFails) {
  {
    PinService gone({}, 9, {});
    // Only the port number is kept in the slot, so the slot can outlive the service.
    prepare(gone, 6, 1);
  }  // nothing listens at the pin port any more
  EXPECT_EQ(setcp(0, 1, 0, 0), 0);
  EXPECT_EQ(lastError(), 10061);
  QuorvexClose(0);
}

TEST_F(PinStateTest, ExportsCheckTheTunnelNotTheTable) {
  PinService service(kGreeting, 1, {0, 1, 0, 0});
  DeviceRecord& r = foundSlot(0);
  r.cpPort = service.port();
  r.firmMajor = 1;
  r.firmMinor = 0;
  int cp1 = 7, cp2 = 7, cp3 = 7;
  // The slot is found but has no tunnel, which these exports report as 5.
  EXPECT_EQ(QuorvexInCP(0, &cp1, &cp2, &cp3), 0);
  EXPECT_EQ(lastError(), 5);
  EXPECT_EQ(QuorvexOutCP(0, 1, 1, 1), 0);
  EXPECT_EQ(lastError(), 5);
  EXPECT_EQ(QuorvexInCP(-1, &cp1, &cp2, &cp3), 0);
  EXPECT_EQ(lastError(), 6);
  // 256 gives 6 here, the same as a negative index, while the exports that check the found units
  // report it as 3.
  EXPECT_EQ(QuorvexOutCP(256, 1, 1, 1), 0);
  EXPECT_EQ(lastError(), 6);
  EXPECT_EQ(service.accepted(), 0) << "no connection is opened";
  EXPECT_EQ(std::vector<int>({cp1, cp2, cp3}), std::vector<int>({7, 7, 7}));

  // A connected slot beyond foundCount is served.
  connectSlot(5, tunnel_->port());
  // Slot 5 now lies outside the found units, so success below depends on its tunnel alone.
  gState.foundCount = 1;
  gTable[5].cpPort = service.port();
  gTable[5].firmMajor = 1;
  gTable[5].firmMinor = 0;
  gTable[5].timeoutMs = 300;
  EXPECT_EQ(QuorvexInCP(5, &cp1, &cp2, nullptr), 0);
  EXPECT_EQ(lastError(), 6) << "a null output is refused before any traffic";
  EXPECT_EQ(service.accepted(), 0);
  // The second reply byte 0x01 sets the first pin only. Firmware 1.0 uses the short dialect, hence
  // the greeting and the 1-byte command.
  EXPECT_EQ(QuorvexInCP(5, &cp1, &cp2, &cp3), 1);
  EXPECT_EQ(cp1, 1);
  QuorvexClose(5);
}

}  // namespace
}  // namespace qvx::test
