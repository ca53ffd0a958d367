// Serial port parameters: the baud table and mode byte both ways, the setup
// record rewrite on the wire, and what the slot holds afterwards.
#include <chrono>
#include <memory>
#include <thread>

#include "fake_module.h"
#include "library_fixture.h"
#include "module/serial.h"
#include "transport/config_protocol.h"

namespace qvx::test {
namespace {

TEST(BaudTableTest, EveryRowMapsBothWays) {
  // The codes do not rise with the rate: 38400 is 0, slower rates count up from there to 7, and
  // 115200 comes before 57600. A lookup is needed, not a formula.
  const struct {
    int rate;
    int code;
  } rows[] = {{300, 7},     {600, 6},     {1200, 5},   {2400, 4},  {4800, 3},
              {9600, 2},    {19200, 1},   {38400, 0},  {57600, 9}, {115200, 8},
              {230400, 10}, {460800, 11}, {921600, 12}};
  for (const auto& row : rows) {
    // Starts from a value that is no code in the table, so a call that reports success without
    // writing would be caught.
    std::uint8_t code = 0xEE;
    ASSERT_TRUE(baudCodeOf(row.rate, &code)) << row.rate;
    EXPECT_EQ(code, row.code) << row.rate;
    EXPECT_EQ(baudRateOf(static_cast<std::uint8_t>(row.code)), row.rate) << row.code;
  }
  // Only exact rates count: 9601 is not rounded to 9600, and the negative of a known rate is
  // refused as well.
  for (int rate : {0, 100, 1000, -9600, 9601, 14400}) {
    std::uint8_t code = 0xEE;
    EXPECT_FALSE(baudCodeOf(rate, &code)) << rate;
  }
  // Codes the table does not hold report no rate.
  for (int code : {13, 14, 0x80, 0xFF}) EXPECT_EQ(baudRateOf(static_cast<std::uint8_t>(code)), 0);
}

TEST(SerialModeTest, WrittenByte) {
  // The byte starts at 0x48; 8 data bits add 0x04, parity 1 adds 0x10, parity 2 adds 0x30 and 2
  // stop bits add 0x80. So 8/1/1 is 0x48 + 0x04 + 0x10 = 0x5C. Other values add nothing: 9/3/0
  // stays 0x48, and 16/1/2 gets its parity and stop bits but not the 0x04.
  const struct {
    int dataBits, parity, stopBits;
    std::uint8_t mode;
  } cases[] = {
      {8, 0, 1, 0x4C}, {7, 0, 1, 0x48}, {9, 3, 0, 0x48},  {8, 1, 1, 0x5C},  {8, 2, 1, 0x7C},
      {7, 2, 2, 0xF8}, {8, 2, 2, 0xFC}, {8, -1, 3, 0x4C}, {16, 1, 2, 0xD8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeSerialMode(c.dataBits, c.parity, c.stopBits), c.mode)
        << c.dataBits << "/" << c.parity << "/" << c.stopBits;
  }
}

TEST(SerialModeTest, ReportedValues) {
  // Reading is more tolerant than writing: either parity bit alone (0x10 or 0x20) reads as parity
  // 1, both as 2. Two stop bits are read from 0xE0 and 0xFF, where both top bits are set, while
  // 0x00 and 0x40 in that place give 1.
  const struct {
    std::uint8_t mode;
    int dataBits, parity, stopBits;
  } cases[] = {
      {0x48, 7, 0, 1}, {0x4C, 8, 0, 1}, {0xE0, 7, 1, 2}, {0x10, 7, 1, 1},
      {0x20, 7, 1, 1}, {0x30, 7, 2, 1}, {0xFF, 8, 2, 2}, {0x00, 7, 0, 1},
  };
  for (const auto& c : cases) {
    const SerialFormat f = decodeSerialMode(c.mode);
    // The cast prints the mode as a hex number; a uint8_t would be streamed as a character.
    EXPECT_EQ(f.dataBits, c.dataBits) << std::hex << int(c.mode);
    EXPECT_EQ(f.parity, c.parity) << std::hex << int(c.mode);
    EXPECT_EQ(f.stopBits, c.stopBits) << std::hex << int(c.mode);
  }
}

class SerialParameterTest : public LibraryTest {
 protected:
  // A setup record whose every byte is distinct from what the set writes, so
  // that a byte that is not copied through shows; its first block's port is
  // 10001, the port foundSlot gives the slot.
  static Bytes patternedRecord() {
    Bytes b(124);
    // The cast keeps the low byte once i * 3 passes 255, from i = 86 on.
    for (int i = 0; i < 124; ++i) b[i] = static_cast<std::uint8_t>(0xA0 ^ (i * 3));
    // The port is stored low byte first: 0x11 + 0x27 * 256 = 17 + 9984 = 10001.
    b[24] = 0x11;
    b[25] = 0x27;
    return b;
  }
  DeviceRecord& unitAt(FakeModule& module, int i = 0) {
    DeviceRecord& r = foundSlot(i);
    r.address = module.address();
    net::formatDotted(module.ip(), r.ipText);
    r.timeoutMs = 300;
    return r;
  }
  // -1 is a value that none of these tests expects back, so an output left unwritten makes its
  // comparison fail.
  struct Reported {
    int baud = -1, data = -1, parity = -1, stop = -1, flow = -1, port = -1;
  };
  static int report(int i, Reported* out) {
    return QuorvexGetSerialParameter(i, &out->baud, &out->data, &out->parity, &out->stop,
                                     &out->flow, &out->port);
  }
};

TEST_F(SerialParameterTest, SetRewritesTheFirstBlockAndReportsIt) {
  FakeModule module(61);
  // The set reads the current record, changes it and sends it back, so the module needs an answer
  // for both the query and the write.
  module.answer(CFG_GET_SETUP, patternedRecord());
  module.answer(CFG_SET_SETUP, {0, 0, 0, 0xFD});
  module.startConsole();
  unitAt(module);
  logAll();

  // Flow control and port are larger than their fields on purpose, to pin down how they are cut:
  // 0x102 to one byte and 70000 to 70000 - 65536 = 4464.
  ASSERT_EQ(QuorvexSetSerialParameter(0, 921600, 8, 2, 2, 0x102, 70000), 1);
  EXPECT_EQ(lastError(), 0);
  const auto got = module.datagrams();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Bytes{0, 0, 0, 0xF8}));
  // The write is the record just read with a new command in byte 3. Byte 23 lies between the
  // changed ones and must keep its old value.
  Bytes expected = patternedRecord();
  expected[3] = 0xFD;
  expected[20] = 0xFC;  // 0x48 + 8 data bits + parity 2 + two stop bits
  expected[21] = 12;
  expected[22] = 0x02;  // low byte of 0x102
  expected[24] = 0x70;  // 70000 -> 4464 = 0x1170, little-endian
  expected[25] = 0x11;
  EXPECT_EQ(got[1], expected);
  EXPECT_EQ(module.consoleAccepts(1), 1) << "the set waits for the setup console";

  Reported r;
  ASSERT_EQ(report(0, &r), 1);
  EXPECT_EQ(r.baud, 921600);
  EXPECT_EQ(r.data, 8);
  EXPECT_EQ(r.parity, 2);
  EXPECT_EQ(r.stop, 2);
  EXPECT_EQ(r.flow, 2);
  EXPECT_EQ(r.port, 4464) << "the slot takes the written data port";
  EXPECT_EQ(gTable[0].dataPort, 4464);
  // The set logs its arguments as passed (258 and 70000), the get logs what the slot holds after
  // the cut (2 and 4464).
  EXPECT_EQ(logTexts(), (std::vector<std::string>{
                            "QuorvexSetSerialParameter",
                            "QuorvexSetSerialParameter:0:921600:8:2:2:258:70000",
                            "QuorvexGetSerialParameter",
                            "QuorvexGetSerialParameter:0:921600:8:2:2:2:4464",
                        }));
}

TEST_F(SerialParameterTest, UnusualArgumentsWriteTheBaseModeByte) {
  FakeModule module(62);
  module.answer(CFG_GET_SETUP, patternedRecord());
  // A one-byte acknowledgement, without the command byte that the other tests use, is accepted
  // too.
  module.answer(CFG_SET_SETUP, {0});
  module.startConsole();
  unitAt(module);
  ASSERT_EQ(QuorvexSetSerialParameter(0, 38400, 9, 3, 0, 0, 10001), 1);
  const auto got = module.datagrams();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1][20], 0x48);
  EXPECT_EQ(got[1][21], 0x00) << "38400 is code 0";
  EXPECT_EQ(got[1][24], 0x11);
  EXPECT_EQ(got[1][25], 0x27);
  Reported r;
  // The slot is read back from the written byte, so the unusual 9/3/0 is reported as 0x48 decodes,
  // 7/0/1, and not as it was passed.
  ASSERT_EQ(report(0, &r), 1);
  EXPECT_EQ(r.baud, 38400);
  EXPECT_EQ(r.data, 7);
  EXPECT_EQ(r.parity, 0);
  EXPECT_EQ(r.stop, 1);
}

TEST_F(SerialParameterTest, UnitReadFromTheSecondBlockIsWrittenInTheFirst) {
  FakeModule module(63);
  // An "X6" module without "GC": search took its settings from bytes 68-73.
  Bytes record = patternedRecord();
  // Bytes 68 to 73 mirror the first block: mode, baud code, flow control, one byte left alone,
  // then the port, here 0x2713 = 10003. The slot fields below hold the same values, as a search
  // would leave them.
  record[68] = 0xE0;
  record[69] = 9;
  record[70] = 1;
  record[72] = 0x13;
  record[73] = 0x27;
  module.answer(CFG_GET_SETUP, record);
  module.answer(CFG_SET_SETUP, {0, 0, 0, 0xFD});
  module.startConsole();
  DeviceRecord& slot0 = unitAt(module);
  slot0.firmType[0] = 'X';
  slot0.firmType[1] = '6';
  slot0.serialMode = 0xE0;
  slot0.baudCode = 9;
  slot0.flowControl = 1;
  slot0.dataPort = 10003;
  slot0.dataPortSource = kDataPortSecondBlock;

  ASSERT_EQ(QuorvexSetSerialParameter(0, 9600, 8, 1, 1, 0, 10005), 1);
  const auto got = module.datagrams();
  ASSERT_EQ(got.size(), 2u);
  // 0x5C is 8 data bits with parity 1 and one stop bit, 2 is the code for 9600, and 0x2715 is port
  // 10005. Byte 23 is copied from the record that was read.
  EXPECT_EQ(Bytes(got[1].begin() + 20, got[1].begin() + 26),
            (Bytes{0x5C, 2, 0, record[23], 0x15, 0x27}));
  EXPECT_EQ(Bytes(got[1].begin() + 68, got[1].begin() + 74),
            Bytes(record.begin() + 68, record.begin() + 74))
      << "the second block is copied through";
  // The report then mixes both blocks: baud rate, format and flow control from the write to the
  // first, the port from the second.
  Reported r;
  ASSERT_EQ(report(0, &r), 1);
  EXPECT_EQ(r.baud, 9600);
  EXPECT_EQ(r.data, 8);
  EXPECT_EQ(r.parity, 1);
  EXPECT_EQ(r.stop, 1);
  EXPECT_EQ(r.flow, 0);
  EXPECT_EQ(r.port, 10003) << "the tunnel still listens on the second block's port";
}

// The slot follows the written port by where its port came from, not by
// comparing numbers: a second block or a router's forward that holds the
// same port as the first block keeps it.
TEST_F(SerialParameterTest, DataPortFollowsTheWriteOnlyWhereTheTunnelListens) {
  const Bytes record = patternedRecord();
  // The shift binds tighter than the bitwise or, so this is low byte plus high byte times 256,
  // which is 10001.
  const std::uint16_t firstBlockPort = static_cast<std::uint16_t>(record[24] | record[25] << 8);
  // The rows where another source holds the first block's own number are the telling ones: a check
  // that compared ports would move these slots to 10007 by mistake.
  const struct {
    DataPortSource source;
    std::uint16_t held;  // the slot's port before the set
    std::uint16_t after;
  } cases[] = {
      {kDataPortFirstBlock, firstBlockPort, 10007},   // the tunnel moves
      {kDataPortSecondBlock, firstBlockPort, firstBlockPort},
      {kDataPortSecondBlock, 20001, 20001},
      {kDataPortGiven, firstBlockPort, firstBlockPort},
      {kDataPortGiven, 20001, 20001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("source " + std::to_string(c.source) + ", port " + std::to_string(c.held));
    FakeModule module(69);
    module.answer(CFG_GET_SETUP, record);
    module.answer(CFG_SET_SETUP, {0, 0, 0, 0xFD});
    module.startConsole();
    DeviceRecord& r = unitAt(module);
    r.dataPort = c.held;
    r.dataPortSource = c.source;
    ASSERT_EQ(QuorvexSetSerialParameter(0, 4800, 8, 0, 1, 0, 10007), 1);
    // at() throws when the write is missing, so the test fails cleanly where an index would read
    // past the end.
    EXPECT_EQ(module.datagrams().at(1)[24], 0x17) << "10007 is written either way";
    EXPECT_EQ(gTable[0].dataPort, c.after);
  }
}

TEST_F(SerialParameterTest, ConnectedUnitIsClosedBeforeAnUnknownRateIsRefused) {
  FakeModule module(64);
  module.answer(CFG_GET_SETUP, patternedRecord());
  LoopbackPeer tunnel([](net::Socket s) { receiveUpTo(s, 1, 2000); });
  connectSlot(0, tunnel.port());
  gTable[0].address = module.address();
  logAll();
  // The first rate finds the tunnel open and closes it; the other two are refused in the same way
  // on a slot that is already closed.
  for (int rate : {0, 100, 1000}) {
    EXPECT_EQ(QuorvexSetSerialParameter(0, rate, 8, 0, 1, 0, 10001), 0) << rate;
    EXPECT_EQ(lastError(), 4) << rate;
    EXPECT_EQ(gTable[0].connected, 0);
  }
  EXPECT_TRUE(module.datagrams().empty()) << "nothing is sent for an unknown rate";
  const auto lines = logTexts();
  // Just the first three lines are compared, because they prove that the close happens before the
  // rate is refused.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "QuorvexSetSerialParameter");
  EXPECT_EQ(lines[1], "QuorvexClose");
  EXPECT_EQ(lines[2], "QuorvexClose:0");
}

TEST_F(SerialParameterTest, UnansweredExchangesFailWithTheTimeoutAndKeepTheHeldBytes) {
  const int before = openDescriptorCount();
  {
    FakeModule silent(65);
    silent.startConsole();
    DeviceRecord& r = unitAt(silent);
    // Known held settings (9600, 8 data bits, no parity), all different from those passed, so that
    // a slot updated by a failed set would show.
    r.serialMode = 0x4C;
    r.baudCode = 2;
    r.flowControl = 0;
    r.dataPort = 10001;
    EXPECT_EQ(QuorvexSetSerialParameter(0, 115200, 7, 1, 2, 1, 10002), 0);
    EXPECT_EQ(lastError(), 10060);
    EXPECT_EQ(silent.datagrams().size(), 1u) << "only the query";

    FakeModule noAck(66);
    noAck.answer(CFG_GET_SETUP, patternedRecord());
    noAck.startConsole();
    // The same slot now points at the second module and still carries the settings given above, so
    // the report at the end covers both failures.
    unitAt(noAck).timeoutMs = 300;
    EXPECT_EQ(QuorvexSetSerialParameter(0, 115200, 7, 1, 2, 1, 10002), 0);
    EXPECT_EQ(lastError(), 10060);
    // The query was answered and the write went out once; the failure is the missing
    // acknowledgement.
    EXPECT_EQ(noAck.datagrams().size(), 2u);
    EXPECT_EQ(silent.consoleAccepts(0) + noAck.consoleAccepts(0), 0)
        << "no console wait after a failed write";

    Reported held;
    ASSERT_EQ(report(0, &held), 1);
    EXPECT_EQ(held.baud, 9600);
    EXPECT_EQ(held.data, 8);
    EXPECT_EQ(held.flow, 0);
    EXPECT_EQ(held.port, 10001);
  }
  if (before >= 0) {
    EXPECT_EQ(openDescriptorCount(), before) << "every socket is closed";
  }
}

TEST_F(SerialParameterTest, SetWaitsUntilTheConsoleComesBack) {
  const RealPauses real;  // the console's absence is counted in whole pauses
  FakeModule module(67);
  module.answer(CFG_GET_SETUP, patternedRecord());
  module.answer(CFG_SET_SETUP, {0, 0, 0, 0xFD});
  unitAt(module);
  // Until this thread opens the console, the connection attempts of the set find nothing
  // listening, as with a module that is still restarting after the write.
  std::thread later([&] {
    sleepMs(2200);
    module.startConsole();
  });
  const auto start = std::chrono::steady_clock::now();
  // The result is stored and checked after the join: a fatal assertion here would leave the test
  // with the thread still joinable, which ends the whole program.
  const int result = QuorvexSetSerialParameter(0, 57600, 8, 0, 1, 0, 10001);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  later.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(lastError(), 0);
  // The call cannot have returned before the console was there; the limit leaves 200 ms of slack
  // below the 2200 ms.
  EXPECT_GE(took, 2000);
  EXPECT_LT(took, 5000) << "about the third attempt";
  EXPECT_EQ(module.consoleAccepts(1), 1);
  EXPECT_EQ(gTable[0].baudCode, 9);
}

TEST_F(SerialParameterTest, GetReportsHeldBytesWithoutTraffic) {
  DeviceRecord& r = foundSlot(0);
  // No fake module is created at this address, so the values can only come from the slot.
  r.address = net::makeAddress(127, 0, 0, 68, 30718);
  r.serialMode = 0xE0;
  // A code outside the table is reported as rate 0, and the call still succeeds.
  r.baudCode = 13;  // not in the table
  // The largest values show that both fields are read as unsigned: 255 and 65535, not -1.
  r.flowControl = 0xFF;
  r.dataPort = 65535;
  Reported out;
  ASSERT_EQ(report(0, &out), 1);
  EXPECT_EQ(out.baud, 0);
  EXPECT_EQ(out.data, 7);
  EXPECT_EQ(out.parity, 1);
  EXPECT_EQ(out.stop, 2);
  EXPECT_EQ(out.flow, 255);
  EXPECT_EQ(out.port, 65535);
}

TEST_F(SerialParameterTest, GetFailsWithoutTouchingItsOutputs) {
  foundSlot(0);
  // Six different values, so the final comparison would also notice an output written to the wrong
  // place.
  int a = 11, b = 12, c = 13, d = 14, e = 15, f = 16;
  EXPECT_EQ(QuorvexGetSerialParameter(1, &a, &b, &c, &d, &e, &f), 0);
  EXPECT_EQ(lastError(), 3);
  EXPECT_EQ(QuorvexGetSerialParameter(-1, &a, &b, &c, &d, &e, &f), 0);
  EXPECT_EQ(lastError(), 6);
  // The null is the fourth output; the three before it must stay untouched as well, so the
  // pointers have to be checked before the first write.
  EXPECT_EQ(QuorvexGetSerialParameter(0, &a, &b, &c, nullptr, &e, &f), 0);
  EXPECT_EQ(lastError(), 6) << "a null output is refused";
  EXPECT_EQ(std::vector<int>({a, b, c, d, e, f}), std::vector<int>({11, 12, 13, 14, 15, 16}));
}

}  // namespace
}  // namespace qvx::test
