// Pulse counting: the commands and packings of every member, the argument
// checks, and the state read of the pulse-mode switches.
#include "Quorvex.h"
#include "unit_peers.h"

namespace qvx::test {
namespace {

// Adds nothing to UnitPeerTest beyond a group name. The tests script the unit's replies first,
// attach device 0 to the unit's port, call the exports, and then compare the bytes the unit
// received with the expected ones.
class PulseTest : public UnitPeerTest {};

TEST_F(PulseTest, CommandsPackingsAndResultLines) {
  // The threshold travels as six groups of six bits, highest first: 1000000 is 3 * 262144 + 52 *
  // 4096 + 9 * 64 + 0, hence 00 00 03 34 09 00. The byte before them holds the channel in its low
  // three bits and the alert mode from bit 3, so channel 2 with mode 1 is 2 + 8 = 0x0A.
  const Bytes alert{0xF9, 0x0A, 0x00, 0x00, 0x03, 0x34, 0x09, 0x00};
  // The same six-bit groups, here directly after the echoed command byte with no channel byte
  // between. The value is above INT_MAX, so it also covers a count that sets the sign bit of the
  // int output.
  const Bytes count3e9{0xE5, 0x02, 0x32, 0x34, 0x05, 0x38, 0x00};  // 3000000000
  // Each entry pairs the number of command bytes to wait for with the reply to send, so the
  // entries must stay in the order of the calls below.
  ScriptedUnit unit({
      {3, {0xF6, 0x1B, 0x0A}},
      {1, {0xE6, 0x1B, 0x0A}},
      {2, {0xFB, 0x38}},
      {8, alert},
      {1, {0xE9, 0x0A, 0x00, 0x00, 0x03, 0x34, 0x09, 0x00}},
      {8, {0xF9, 0x0C, 0x03, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F}},
      {2, {0xF5, 0x03, 0x00, 0x0E, 0x08}},
      {2, {0xF5, 0x13, 0x00, 0x0E, 0x08}},
      {2, {0xF5, 0x2F, 0x3F, 0x4F, 0x5F}},
      {2, count3e9},
      {2, {0xEB, 0x38, 0x0C}},
      {1, {0xE8, 0x07, 0x0A}},
      {3, {0xF8, 0x03, 0x14}},
      {1, {0xE6, 0xF8, 0x04}},
      {3, {0xF6, 0x31, 0x00}},
      {2, {0xF7, 0x01}},
      {2, {0xF7, 0x02}},
      {1, {0xE4, 0x00}},
      {1, {0xE7, 0x03}},
      {1, {0xE7, 0x00}},
  });
  attach(unit.port(), 0, 3);
  int a = 77, b = 77, c = 77, d = 77;
  unsigned value = 77;
  // The channel is stored plus one in the low three bits, the edge is 0x08 and the mode starts at
  // bit 4: 3 + 8 + 16 = 0x1B. The detect time follows as its own byte, 0x0A.
  ASSERT_EQ(QuorvexPulseModeSetConfig(0, 2, 1, 1, 10), 1);
  ASSERT_EQ(QuorvexPulseModeGetConfig(0, &a, &b, &c, &d), 1);
  EXPECT_EQ((std::vector<int>{a, b, c, d}), (std::vector<int>{2, 1, 1, 10}));
  // Unlike the first command, the channel goes in the upper nibble without the added one: 0x30,
  // plus 0x08 for the enable flag, gives 0x38. The edge is 0 here and adds nothing.
  ASSERT_EQ(QuorvexPulseModeSetConfigChannel(0, 3, 1, 0), 1);
  ASSERT_EQ(QuorvexPulseModeSetAlart(0, 2, 1, 1000000), 1);
  ASSERT_EQ(QuorvexPulseModeGetAlart(0, &a, &b, &value), 1);
  EXPECT_EQ((std::vector<int>{a, b}), (std::vector<int>{2, 1}));
  EXPECT_EQ(value, 1000000u);
  // alertMode has no range check: only its low two bits travel.
  ASSERT_EQ(QuorvexPulseModeSetAlart(0, 4, 5, 0xFFFFFFFFu), 1);
  // The count is four nibbles, highest first: 3, 0, E, 8 is 0x30E8 = 12520. Bit 4 of the first
  // data byte (0x13) turns the result into -1. The third reply has other high bits set, bit 4 of
  // later bytes among them, and these must be masked away to leave 0xFFFF.
  for (int expected : {12520, -1, 65535}) {
    ASSERT_EQ(QuorvexPulseModeGetCount(0, &a), 1);
    EXPECT_EQ(a, expected);
  }
  // The output is an int, so 3000000000 arrives as its bit pattern and must be cast back to
  // unsigned. The result line prints the signed form, 3000000000 - 4294967296 = -1294967296.
  ASSERT_EQ(QuorvexPulseModeGetCount2(0, 2, &a), 1);
  EXPECT_EQ(static_cast<unsigned>(a), 3000000000u);
  // The flags come from the last reply byte: 0x0C has bits 3 and 2 set, so both are 1. Reading the
  // byte before it, 0x38, would give an edge of 0.
  ASSERT_EQ(QuorvexPulseModeGetConfigChannel(0, 3, &a, &b), 1);
  EXPECT_EQ((std::vector<int>{a, b}), (std::vector<int>{1, 1}));
  // The reply's 0x07 must be cut to two bits to give mode 3.
  ASSERT_EQ(QuorvexPulseModeGetConfig2(0, &a, &b), 1);
  EXPECT_EQ((std::vector<int>{a, b}), (std::vector<int>{3, 10}));
  ASSERT_EQ(QuorvexPulseModeSetConfig2(0, 3, 20), 1);
  // Reply byte 0xF8 has zero in its low three bits, and taking off the stored one gives channel
  // -1. Bit 3 gives edge 1 and bits 4 and 5 give mode 3; the top two bits are dropped.
  ASSERT_EQ(QuorvexPulseModeGetConfig(0, &a, &b, &c, &d), 1);
  EXPECT_EQ((std::vector<int>{a, b, c, d}), (std::vector<int>{-1, 1, 3, 4}));
  ASSERT_EQ(QuorvexPulseModeSetConfig(0, 0, 0, 3, 0), 1);
  ASSERT_EQ(QuorvexPulseModeContinuesOn(0), 1);
  ASSERT_EQ(QuorvexPulseModeContinuesOff(0), 1);
  // The two state reads have opposite polarity: 0 means on for this one and off for the continuous
  // one.
  ASSERT_EQ(QuorvexPulseModeGetState(0, &a), 1);
  EXPECT_EQ(a, 1) << "reply byte 0 means on";
  ASSERT_EQ(QuorvexPulseModeContinuesGetState(0, &a), 1);
  EXPECT_EQ(a, 1) << "any non-zero byte means on";
  ASSERT_EQ(QuorvexPulseModeContinuesGetState(0, &a), 1);
  EXPECT_EQ(a, 0);

  const Bytes expected{0xF6, 0x1B, 0x0A, 0xE6, 0xFB, 0x38, 0xF9, 0x0A, 0x00, 0x00, 0x03, 0x34,
                       0x09, 0x00, 0xE9, 0xF9, 0x0C, 0x03, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0xF5,
                       0x04, 0xF5, 0x04, 0xF5, 0x04, 0xE5, 0x02, 0xEB, 0x03, 0xE8, 0xF8, 0x03,
                       0x14, 0xE6, 0xF6, 0x31, 0x00, 0xF7, 0x01, 0xF7, 0x02, 0xE4, 0xE7, 0xE7};
  EXPECT_EQ(unit.received(), expected);
  // Setters print the arguments as passed, not as packed: alert mode 5 stays 5, and the threshold
  // 0xFFFFFFFF is printed signed as -1. The state getters print the raw reply byte, so an output
  // of 1 can stand beside a line ending in 0 or 3.
  EXPECT_EQ(resultLines(), (std::vector<std::string>{
                               "QuorvexPulseModeSetConfig:0:2:DOWN:1:10",
                               "QuorvexPulseModeGetConfig:0:2:DOWN:1:10",
                               "QuorvexPulseModeSetConfigChannel:0:3:ENALBE:UP",
                               "QuorvexPulseModeSetAlart:0:2:1:1000000",
                               "QuorvexPulseModeGetAlart:0:2:1:1000000",
                               "QuorvexPulseModeSetAlart:0:4:5:-1",
                               "QuorvexPulseModeGetCount:0:12520",
                               "QuorvexPulseModeGetCount:0:-1",
                               "QuorvexPulseModeGetCount:0:65535",
                               "QuorvexPulseModeGetCount2:0:2:-1294967296",
                               "QuorvexPulseModeGetConfigChannel:0:3:ENABLE:DOWN",
                               "QuorvexPulseModeGetConfig2:0:3:10",
                               "QuorvexPulseModeSetConfig2:0:3:20",
                               "QuorvexPulseModeGetConfig:0:-1:DOWN:3:4",
                               "QuorvexPulseModeSetConfig:0:0:UP:3:0",
                               "QuorvexPulseModeContinuesOn:0",
                               "QuorvexPulseModeContinuesOff:0",
                               "QuorvexPulseModeGetState:0:0",
                               "QuorvexPulseModeContinuesGetState:0:3",
                               "QuorvexPulseModeContinuesGetState:0:0",
                           }));
  const std::vector<std::string> log = logTexts();
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4),
            (std::vector<std::string>{"QuorvexPulseModeSetConfig", "setPICparameter2...",
                                      "getPICparameter2 0:f6 1b 0a ->f6 1b 0a ",
                                      "QuorvexPulseModeSetConfig:0:2:DOWN:1:10"}));
}

TEST_F(PulseTest, ArgumentChecksRefuseBeforeSending) {
  // The rows sit on the limits: detect time 0 or 4 to 20, mode 0 to 3, and a channel limit that
  // depends on the model. Edge 7 passes and still sets just bit 3: channel 4, mode 2 gives 5 + 8 +
  // 32 = 0x2D.
  const struct {
    int model, channel, edge, mode, detectTime;
    std::uint8_t config;  // 0: refused
  } cases[] = {
      {0, 0, 0, 0, 0, 0x01},  {0, 0, 0, 0, 4, 0x01},  {0, 0, 0, 0, 20, 0x01}, {0, 0, 0, 0, 1, 0},
      {0, 0, 0, 0, 3, 0},     {0, 0, 0, 0, 21, 0},    {0, 0, 0, 0, -1, 0},    {0, 0, 0, 4, 0, 0},
      {0, 0, 0, -1, 0, 0},    {5, 5, 0, 0, 0, 0},     {5, -1, 0, 0, 0, 0},    {0, 3, 0, 0, 0, 0},
      {6, 4, 0, 0, 0, 0},     {5, 3, 0, 0, 0, 0x04},  {5, 4, 7, 2, 5, 0x2D},  {6, 2, 0, 1, 0, 0x13},
  };
  // Only accepted rows enter the script and the expected bytes, so a refused row that sent
  // something would break the comparison at the end.
  std::vector<Exchange> script;
  Bytes expected;
  for (const auto& c : cases) {
    if (!c.config) continue;
    const Bytes command{0xF6, c.config, static_cast<std::uint8_t>(c.detectTime)};
    script.push_back({3, command});
    expected.insert(expected.end(), command.begin(), command.end());
  }
  ScriptedUnit unit(script);
  DeviceRecord& r = attach(unit.port(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "model " << c.model << " channel " << c.channel
                                      << " mode " << c.mode << " detectTime " << c.detectTime);
    r.model = c.model;
    EXPECT_EQ(QuorvexPulseModeSetConfig(0, c.channel, c.edge, c.mode, c.detectTime),
              c.config ? 1 : 0);
    EXPECT_EQ(lastError(), c.config ? 0 : 6);
  }
  // The newer set's checks, on a unit that every one of them accepts.
  r.model = 0;
  r.generation = 3;
  int a = 77, b = 77;
  unsigned value = 77;
  // The call is evaluated as the argument, before the body runs, so lastError still belongs to
  // that call.
  auto refused = [](int result) { return result == 0 && lastError() == 6; };
  EXPECT_TRUE(refused(QuorvexPulseModeSetConfig2(0, 4, 0)));
  EXPECT_TRUE(refused(QuorvexPulseModeSetConfig2(0, -1, 0)));
  EXPECT_TRUE(refused(QuorvexPulseModeSetConfig2(0, 0, 2)));
  EXPECT_TRUE(refused(QuorvexPulseModeSetConfig2(0, 0, 21)));
  EXPECT_TRUE(refused(QuorvexPulseModeSetConfigChannel(0, 5, 1, 1)));
  // The low three bits of -8 are zero, so a check made after masking would let it through as
  // channel 0. The same goes for 256 cut to a byte further down.
  EXPECT_TRUE(refused(QuorvexPulseModeSetConfigChannel(0, -8, 1, 1)));
  EXPECT_TRUE(refused(QuorvexPulseModeSetAlart(0, 5, 0, 0)));
  EXPECT_TRUE(refused(QuorvexPulseModeSetAlart(0, -1, 0, 0)));
  EXPECT_TRUE(refused(QuorvexPulseModeGetConfigChannel(0, 5, &a, &b)));
  EXPECT_TRUE(refused(QuorvexPulseModeGetCount2(0, -1, &a)));
  EXPECT_TRUE(refused(QuorvexPulseModeGetCount2(0, 256, &a)));
  EXPECT_EQ(QuorvexPulseModeGetAlart(0, &a, &b, nullptr), 0) << "a missing output";
  EXPECT_EQ(lastError(), 6);
  EXPECT_EQ(QuorvexPulseModeGetConfig(0, &a, &b, nullptr, &a), 0);
  EXPECT_EQ(lastError(), 6);
  // Refused pulse getters leave their outputs untouched, and the unit has received nothing since
  // the loop above.
  EXPECT_EQ((std::vector<int>{a, b, static_cast<int>(value)}), (std::vector<int>{77, 77, 77}));
  EXPECT_EQ(unit.received(), expected);
}

TEST_F(PulseTest, PulseModeSwitchesReadTheStateFirst) {
  // State byte 0 means on, so the switch command goes out just when the requested state differs
  // from the one read. A call that finds nothing to change still returns 1.
  const struct {
    bool on;
    std::uint8_t stateByte;
    bool sends;
  } cases[] = {{true, 0x00, false}, {true, 0x01, true}, {false, 0x00, true}, {false, 0x05, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.on ? "On" : "Off") << " with state byte "
                                      << int(c.stateByte));
    // The log checks below index from the first entry, so entries of the previous round must be
    // gone.
    std::filesystem::remove("QuorvexLog.csv");
    const Bytes command{0xF4, static_cast<std::uint8_t>(c.on ? 0x01 : 0x02)};
    ScriptedUnit unit({{1, {0xE4, c.stateByte}}, {2, command}});
    attach(unit.port(), 6);
    EXPECT_EQ(c.on ? QuorvexPulseModeOn(0) : QuorvexPulseModeOff(0), 1);
    Bytes expected{0xE4};
    if (c.sends) expected.insert(expected.end(), command.begin(), command.end());
    EXPECT_EQ(unit.received(), expected);
    const std::string name = c.on ? "QuorvexPulseModeOn" : "QuorvexPulseModeOff";
    // The nested state read writes its own result line. The switch adds one only if it sent its
    // command, though its name is logged on entry either way.
    std::vector<std::string> lines{"QuorvexPulseModeGetState:0:" + std::to_string(c.stateByte)};
    if (c.sends) lines.push_back(name + ":0");
    EXPECT_EQ(resultLines(), lines);
    EXPECT_EQ(logTexts()[0], name);
    EXPECT_EQ(logTexts()[1], "QuorvexPulseModeGetState");
  }
}

TEST_F(PulseTest, AFailedStateReadStopsTheSwitch) {
  {
    // The reply starts with 0xE5 instead of the echoed 0xE4, which gives error 9. Its state byte
    // says off, so accepting the reply would have sent F4 01 and shown up in the received bytes.
    ScriptedUnit unit({{1, {0xE5, 0x01}}, {2, {0xF4, 0x01}}});
    attach(unit.port(), 0);
    EXPECT_EQ(QuorvexPulseModeOn(0), 0);
    EXPECT_EQ(lastError(), 9);
    EXPECT_EQ(unit.received(), Bytes{0xE4});
  }
  {
    // No reply at all: the receive times out with the Winsock code 10060, and the switch command
    // is not sent.
    ScriptedUnit silent;
    attachQuickly(silent.port(), 5, 0, 200);
    EXPECT_EQ(QuorvexPulseModeOff(0), 0);
    EXPECT_EQ(lastError(), 10060);
    EXPECT_EQ(silent.received(), Bytes{0xE4});
  }
  {
    ScriptedUnit unit;
    attach(unit.port(), 1, 3);
    EXPECT_EQ(QuorvexPulseModeOn(0), 0);
    EXPECT_EQ(lastError(), 6) << "model 1 is not in the older set";
    EXPECT_TRUE(unit.received().empty());
  }
  EXPECT_TRUE(resultLines().empty());
}

}  // namespace
}  // namespace qvx::test
