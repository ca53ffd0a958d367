// Configuration protocol messages and decoders, and the module-settings
// exchange against a small UDP module on loopback.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_module.h"
#include "library_fixture.h"
#include "transport/config_protocol.h"

namespace qvx::test {
namespace {


// Checks the byte layouts of the configuration datagrams and their decoders on fixed arrays, then
// runs queryModuleSettings over real loopback UDP. For the exchange, a FakeModule answers by
// command byte, query() seeds slot 0 of gTable and makes the call, and the test then compares that
// record and the commands the module saw. Answers have to be registered before query() runs,
// because a command without one is met with silence and ends in a timeout.
TEST(ConfigMessagesTest, BuildersMatchTheWireLayouts) {
  std::uint8_t q[4];
  buildQuery(CFG_GET_SETUP, q);
  EXPECT_EQ(bytesOf(q, 4), (Bytes{0, 0, 0, 0xF8}));

  std::uint8_t ip[20];
  const std::uint8_t address[4] = {192, 168, 0, 10};
  // The first two arguments land in bytes 14 and 15 and the address in bytes 16 to 19; bytes 4 to
  // 11 are the ASCII text IP-SETUP.
  buildIpSetup(0x12, 0x34, address, ip);
  EXPECT_EQ(bytesOf(ip, 20), (Bytes{0x00, 0x00, 0x00, 0xFC, 0x49, 0x50, 0x2D, 0x53, 0x45, 0x54,
                                    0x55, 0x50, 0x00, 0x00, 0x12, 0x34, 0xC0, 0xA8, 0x00, 0x0A}));

  std::uint8_t restart[5];
  buildRestart("X6", restart);
  EXPECT_EQ(bytesOf(restart, 5), (Bytes{0x00, 0x00, 0x03, 0x58, 0x36}));

  std::uint8_t perf[88];
  buildPerformance(true, perf);
  // Parentheses matter here: 88 zero bytes, where braces would give a vector of two elements.
  Bytes expected(88, 0);
  expected[3] = 0xC3;
  expected[87] = 0x80;
  EXPECT_EQ(bytesOf(perf, 88), expected);
  // The same buffer is used again, so byte 87 has to be written back to 0 and not merely left
  // alone.
  buildPerformance(false, perf);
  expected[87] = 0;
  EXPECT_EQ(bytesOf(perf, 88), expected);
}

TEST(ConfigMessagesTest, SetSetupRewritesOnlyTheFirstBlock) {
  std::uint8_t received[124];
  // The pattern differs from the new value at all rewritten offsets (byte 20 holds 0x8D, not
  // 0x4C), so a byte that was not rewritten shows up.
  for (int i = 0; i < 124; ++i) received[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::uint8_t out[124];
  // The cast keeps the low 16 bits: 70000 is 0x11170, which becomes 0x1170 and is stored low byte
  // first as 0x70, 0x11.
  buildSetSetup(received, 0x4C, 0x02, 0x02, static_cast<std::uint16_t>(70000), out);
  for (int i = 0; i < 124; ++i) {
    switch (i) {
      case 3: EXPECT_EQ(out[i], 0xFD); break;
      case 20: EXPECT_EQ(out[i], 0x4C); break;
      case 21: EXPECT_EQ(out[i], 0x02); break;
      case 22: EXPECT_EQ(out[i], 0x02); break;
      case 24: EXPECT_EQ(out[i], 0x70); break;
      case 25: EXPECT_EQ(out[i], 0x11); break;
      default: EXPECT_EQ(out[i], received[i]) << "byte " << i << " is copied through";
    }
  }
}

TEST(ConfigMessagesTest, DecodersReadTheNamedBytes) {
  std::uint8_t reply[30] = {};
  // The expected major version 6 is the high half of 0x61.
  reply[5] = 0x61;
  reply[6] = 0x13;
  reply[8] = 'X';
  reply[9] = '6';
  const std::uint8_t mac[6] = {0x00, 0x20, 0x4A, 0x12, 0x34, 0x56};
  std::memcpy(reply + 24, mac, 6);
  const SearchReplyFields f = decodeSearchReply(reply);
  EXPECT_EQ(f.firmMajor, 6);
  EXPECT_EQ(f.firmMinor, 1);
  EXPECT_EQ(std::string(f.firmType, 2), "X6");
  EXPECT_EQ(0, std::memcmp(f.mac, mac, 6));

  std::uint8_t record[124] = {};
  record[24] = 0x13;
  record[25] = 0x27;
  // The second serial block repeats the first one's layout 48 bytes further on: mode at 20 and 68,
  // port at 24 and 72. Ports are low byte first, so 0x13, 0x27 reads as 0x2713, which is 10003.
  record[68] = 0xE0;
  record[69] = 9;
  record[70] = 2;
  record[72] = 0x11;
  record[73] = 0x27;
  EXPECT_EQ(decodeSerialBlock(record, 0).dataPort, 10003);
  const SerialBlock second = decodeSerialBlock(record, 1);
  EXPECT_EQ(second.serialMode, 0xE0);
  EXPECT_EQ(second.baudCode, 9);
  EXPECT_EQ(second.flowControl, 2);
  EXPECT_EQ(second.dataPort, 10001);
}

TEST(ConfigMessagesTest, IdentificationTextStopsAtZeroAndByte32) {
  const struct {
    std::string text;  // bytes placed from offset `at`
    int at;
    bool hasGC;
  } cases[] = {
      {"", 16, false},
      {"GC-V1", 16, true},
      {"XPORT-AR", 16, false},
      {std::string("ab\0GC", 5), 16, false},  // after the terminator
      {"GC", 31, true},                        // bytes 31 and 32
      {"GC", 32, false},                       // C would be byte 33
      {"xGCy", 20, true},
      {"GC", 10, false},                       // before byte 16
  };
  for (const auto& c : cases) {
    std::uint8_t reply[40] = {};
    // Filler text from byte 16 up to the case's bytes, so that only the
    // case's own zero bytes end the text.
    if (c.at > 16) std::memset(reply + 16, 'z', static_cast<std::size_t>(c.at - 16));
    // Text placed before byte 16 would leave a zero at 16 and end the scan at once. Filling bytes
    // 16 to 32 makes the scan cover its whole range and still find nothing.
    if (c.at < 16) std::memset(reply + 16, 'z', 17);
    // Copying by size keeps the embedded zero of the "ab\0GC" case.
    std::memcpy(reply + c.at, c.text.data(), c.text.size());
    EXPECT_EQ(identificationHasGC(reply), c.hasGC) << c.text << " at " << c.at;
  }
}

// The command bytes (byte 3) of the datagrams a module received.
std::vector<int> commands(FakeModule& module) {
  std::vector<int> out;
  // A datagram too short to have a byte 3 is listed as -1, so it still counts in the comparison.
  for (const Bytes& d : module.datagrams()) out.push_back(d.size() >= 4 ? d[3] : -1);
  return out;
}

// Runs one settings query against a fake module through slot 0. The canned records give the two
// serial blocks different values, so the stored fields tell which block was taken.
class ModuleSettingsTest : public LibraryTest {
 protected:
  int query(FakeModule& module, const char* type) {
    DeviceRecord& r = foundSlot(0);
    r.address = module.address();
    r.firmType[0] = type[0];
    r.firmType[1] = type[1];
    // Values that the canned records do not hold (their pin mode is 5, their serial modes 0x4C and
    // 0xC8), so a field the query leaves alone can be recognised afterwards.
    r.generation = 0;
    r.cpMode1 = 99;
    r.serialMode = 0x11;
    const net::Socket s = net::openUdp();
    net::setReceiveTimeout(s, 200);
    const int result = queryModuleSettings(s, 0, 200);
    net::closeSocket(s);
    return result;
  }
  static Bytes setupRecord() {
    Bytes b(124, 0);
    b[20] = 0x4C;
    b[21] = 2;
    b[22] = 1;
    // First block port 0x2711, which is 10001; the second block at byte 72 holds 10003.
    b[24] = 0x11;
    b[25] = 0x27;
    b[68] = 0xC8;
    b[69] = 8;
    b[70] = 3;
    b[72] = 0x13;
    b[73] = 0x27;
    return b;
  }
  static Bytes pinRecord() {
    Bytes b(130, 0);
    b[4] = 5;
    b[5] = 7;
    b[6] = 9;
    // Expected to come out as cpFlag 1, not 5.
    b[129] = 0x05;
    return b;
  }
};

TEST_F(ModuleSettingsTest, TypeQReadsOnlyTheSetupRecord) {
  FakeModule module(1);
  module.answer(0xF8, setupRecord());
  // Answers are registered for the two commands that must not be sent as well, so a wrong request
  // would succeed and appear in the command list instead of timing out.
  module.answer(0xF4, Bytes(33, 0));
  module.answer(0xE7, pinRecord());
  ASSERT_EQ(query(module, "_Q"), 1);
  const DeviceRecord& r = gTable[0];
  EXPECT_EQ(r.generation, 3);
  EXPECT_EQ(r.dataPort, 10001);
  EXPECT_EQ(r.cpMode1, 99) << "pin fields keep what they held";
  EXPECT_EQ(r.serialMode, 0x11);
  EXPECT_EQ(commands(module), std::vector<int>{0xF8});
}

TEST_F(ModuleSettingsTest, X6WithoutGCTakesTheSecondBlockAndReadsPins) {
  FakeModule module(1);
  module.answer(0xF8, setupRecord());
  // The identification text starts at byte 16, so 33 zero bytes give an empty text without GC.
  module.answer(0xF4, Bytes(33, 0));
  module.answer(0xE7, pinRecord());
  ASSERT_EQ(query(module, "X6"), 1);
  const DeviceRecord& r = gTable[0];
  EXPECT_EQ(r.serialMode, 0xC8);
  EXPECT_EQ(r.baudCode, 8);
  EXPECT_EQ(r.flowControl, 3);
  EXPECT_EQ(r.dataPort, 10003);
  EXPECT_EQ(r.cpMode1, 5);
  EXPECT_EQ(r.cpMode2, 7);
  EXPECT_EQ(r.cpMode3, 9);
  EXPECT_EQ(r.cpFlag, 1) << "record byte 129 of 0x05";
  EXPECT_EQ(r.generation, 0);
  EXPECT_EQ(0, std::memcmp(r.pinRecord, pinRecord().data(), 130));
  EXPECT_EQ(commands(module), (std::vector<int>{0xF8, 0xF4, 0xE7}));
}

TEST_F(ModuleSettingsTest, X6WithGCAndOtherTypesTakeTheFirstBlock) {
  // The type comparison is case-sensitive: "x6" is handled like "X5" and sends no identification
  // request, although an answer containing GC is ready.
  for (const char* type : {"X6", "X5", "x6"}) {
    FakeModule module(1);
    module.answer(0xF8, setupRecord());
    Bytes ident(33, 0);
    std::memcpy(ident.data() + 16, "V6.1GC", 6);
    module.answer(0xF4, ident);
    module.answer(0xE7, pinRecord());
    ASSERT_EQ(query(module, type), 1) << type;
    EXPECT_EQ(gTable[0].dataPort, 10001) << type;
    EXPECT_EQ(gTable[0].serialMode, 0x4C) << type;
    const bool asksIdent = std::string(type) == "X6";
    EXPECT_EQ(commands(module).size(), asksIdent ? 3u : 2u) << type;
  }
}

TEST_F(ModuleSettingsTest, MissingReplyFailsWithTheTimeout) {
  FakeModule module(1);
  module.answer(0xF8, setupRecord());
  // The setup reply arrives, but the pin request that follows it goes unanswered, so the query as
  // a whole fails.
  ASSERT_EQ(query(module, "X5"), 0) << "no pin record";
  EXPECT_EQ(lastError(), 10060);
  // Can share the address with the first module, which is still running, because each one binds an
  // ephemeral port.
  FakeModule silent(1);
  ASSERT_EQ(query(silent, "_Q"), 0);
  EXPECT_EQ(lastError(), 10060);
}

TEST_F(ModuleSettingsTest, ShortRepliesReadZeroForMissingBytes) {
  FakeModule module(1);
  module.answer(0xF8, Bytes(10, 0xAA));
  module.answer(0xE7, Bytes(5, 0x03));
  // A stale last byte: the reply below has 5 bytes, and the rest of the stored record must become
  // zero rather than keep old contents.
  gTable[0].pinRecord[129] = 0xFF;
  ASSERT_EQ(query(module, "X5"), 1);
  EXPECT_EQ(gTable[0].dataPort, 0);
  EXPECT_EQ(gTable[0].cpMode1, 3);
  EXPECT_EQ(gTable[0].cpMode3, 0);
  EXPECT_EQ(gTable[0].cpFlag, 0);
  EXPECT_EQ(gTable[0].pinRecord[129], 0);
}

}  // namespace
}  // namespace qvx::test
