// Digital outputs: the microcontroller's outputs (read-change-write, all at
// once, read back) and model 1's module pins in both pin-service dialects.
#include <functional>

#include "Quorvex.h"
#include "unit_peers.h"

namespace qvx::test {
namespace {

// Runs the output calls against scripted peers and compares the bytes sent, the values returned,
// the last error and the log. Microcontroller outputs travel over the unit's tunnel as an E0 read
// and an F0 write, and the unit echoes each. Model 1 at generation 0 sends pin commands to a
// separate pin service instead and leaves the tunnel silent. Both routes read before they write,
// so a failed read must leave the outputs as they were.
class IoOutputsTest : public UnitPeerTest {};

TEST_F(IoOutputsTest, MicrocontrollerOutputsAreReadChangedAndWrittenBack) {
  const struct {
    int model, generation;
    std::function<int()> run;
    // The peer reports current as the output state, and written is the byte that must follow F0.
    // Any nonzero value sets the bit: channel 4 with value 5 turns 0x03 into 0x13. Bits above the
    // five outputs are dropped, so 0xE0 with channel 1 set gives 0x02.
    std::uint8_t current, written;
    const char* line;
  } cases[] = {
      {0, 0, [] { return QuorvexOutPio(0, 4, 5); }, 0x03, 0x13, "QuorvexOutPio:0:4:5"},
      {3, 0, [] { return QuorvexOutPio(0, 4, 1); }, 0x00, 0x10, "QuorvexOutPio:0:4:1"},
      {0, 0, [] { return QuorvexOutPio(0, 0, 0); }, 0x1F, 0x1E, "QuorvexOutPio:0:0:0"},
      {6, 3, [] { return QuorvexOutPio(0, 1, -1); }, 0xE0, 0x02, "QuorvexOutPio:0:1:-1"},
      // Generation 3 model 1: outputs 3 and 4 are written back as read.
      {1, 3, [] { return QuorvexOutPio(0, 2, 1); }, 0x18, 0x1C, "QuorvexOutPio:0:2:1"},
      {7, 0, [] { return QuorvexOutPio(0, 3, 1); }, 0x00, 0x08, "QuorvexOutPio:0:3:1"},
      // All at once: the read must succeed, its values are not used.
      {0, 0, [] { return QuorvexOutPioAll(0, 0x3F); }, 0x0A, 0x1F, "QuorvexOutPioAll:0:63"},
      {1, 3, [] { return QuorvexOutPioAll(0, 0x1F); }, 0x1F, 0x07, "QuorvexOutPioAll:0:31"},
      {10, 0, [] { return QuorvexOutPioAll(0, 0x100); }, 0x1F, 0x00, "QuorvexOutPioAll:0:256"},
      {4, 3, [] { return QuorvexOutPioAll(0, 0x15); }, 0x00, 0x15, "QuorvexOutPioAll:0:21"},
  };
  std::vector<Exchange> script;
  Bytes expected;
  std::vector<std::string> lines;
  // Each case uses two exchanges, and the all-at-once calls do too. The script, the expected bytes
  // and the result lines grow together, so the loop that makes the calls must keep this order.
  for (const auto& c : cases) {
    script.push_back({1, {0xE0, c.current}});
    script.push_back({2, {0xF0, c.written}});
    expected.insert(expected.end(), {0xE0, 0xF0, c.written});
    lines.push_back(c.line);
  }
  ScriptedUnit unit(script);
  DeviceRecord& r = attach(unit.port(), 0);
  // All cases share one connection. Only the record's model and generation change between calls,
  // so each call has to look them up afresh.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    r.model = c.model;
    r.generation = c.generation;
    EXPECT_EQ(c.run(), 1);
  }
  EXPECT_EQ(unit.received(), expected);
  EXPECT_EQ(resultLines(), lines);
  EXPECT_EQ(logTexts()[1], "getpicpio e0 -> 0 -> e003");
  EXPECT_EQ(logTexts()[2], "setpicpio f013 -> 0 -> f013");
}

TEST_F(IoOutputsTest, MicrocontrollerOutputsReadBack) {
  // A single channel yields its bit as 0 or 1: 0x10 gives 1 on channel 4 and 0 on channel 3.
  // Reading all of them masks the byte, so 0xE5 becomes 0x05, and 0x1F becomes 0x07 on generation
  // 3 model 1.
  const struct {
    int model, generation, channel;  // channel -1: QuorvexGetOutAll
    std::uint8_t bits;
    int value;
  } cases[] = {
      {0, 0, 4, 0x10, 1}, {0, 0, 3, 0x10, 0}, {3, 0, 0, 0x01, 1},   {9, 3, 2, 0x04, 1},
      {1, 3, 2, 0x04, 1}, {1, 3, -1, 0x1F, 0x07}, {6, 0, -1, 0x1F, 0x1F}, {4, 0, -1, 0xE5, 0x05},
  };
  std::vector<Exchange> script;
  for (const auto& c : cases) script.push_back({1, {0xE0, c.bits}});
  ScriptedUnit unit(script);
  DeviceRecord& r = attach(unit.port(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "model " << c.model << " channel " << c.channel);
    r.model = c.model;
    r.generation = c.generation;
    int v = 77;
    EXPECT_EQ(c.channel < 0 ? QuorvexGetOutAll(0, &v) : QuorvexGetOut(0, c.channel, &v), 1);
    EXPECT_EQ(v, c.value);
  }
  EXPECT_EQ(unit.received(), Bytes(sizeof cases / sizeof cases[0], 0xE0));
  EXPECT_EQ(resultLines()[0], "QuorvexGetOut:0:4:1");
  // The sixth case: the log shows the masked 7, not the 0x1F that the unit sent.
  EXPECT_EQ(resultLines()[5], "QuorvexGetOutAll:0:7");
}

TEST_F(IoOutputsTest, AFailedReadEndsTheCallBeforeTheWrite) {
  {
    ScriptedUnit unit({Exchange{1, {0xE1, 0x1F}}});  // the read's echo fails
    attach(unit.port(), 0);
    EXPECT_EQ(QuorvexOutPio(0, 1, 1), 0);
    EXPECT_EQ(lastError(), 9);
    EXPECT_EQ(unit.received(), Bytes{0xE0}) << "no setpicpio after a failed read";
    EXPECT_EQ(logTexts().back(), "getpicpio chk error.");
  }
  {
    // The command byte comes back correctly but the data byte is 0x00 instead of 0x01, so the echo
    // check must cover both bytes.
    ScriptedUnit unit({{1, {0xE0, 0x00}}, {2, {0xF0, 0x00}}});  // the write's echo fails
    attach(unit.port(), 0);
    EXPECT_EQ(QuorvexOutPioAll(0, 1), 0);
    EXPECT_EQ(lastError(), 9);
    EXPECT_EQ(unit.received(), (Bytes{0xE0, 0xF0, 0x01}));
    EXPECT_EQ(logTexts().back(), "setpicpio chk error.");
  }
  {
    ScriptedUnit silent;
    attachQuickly(silent.port(), 3, 0, 200);
    int v = 77;
    EXPECT_EQ(QuorvexGetOutAll(0, &v), 0);
    EXPECT_EQ(lastError(), 10060);
    // A failed read overwrites the caller's 77 with 0.
    EXPECT_EQ(v, 0);
  }
  EXPECT_TRUE(resultLines().empty());
}

TEST_F(IoOutputsTest, Model1AwayFromGenerationQDrivesTheModulePins) {
  for (PinService::Dialect dialect : {PinService::kShort, PinService::kLong}) {
    SCOPED_TRACE(dialect == PinService::kShort ? "short dialect" : "long dialect");
    // Each dialect starts with an empty log, because the result lines are compared as a whole
    // below.
    std::filesystem::remove("QuorvexLog.csv");
    const bool shortDialect = dialect == PinService::kShort;
    auto read = [&] { return shortDialect ? Bytes{0x03} : Bytes{0x13, 0, 0, 0, 0, 0, 0, 0, 0}; };
    auto set = [&](std::uint8_t s) {
      return shortDialect ? Bytes{0x02, s} : Bytes{0x1B, 0x07, 0, 0, 0, s, 0, 0, 0};
    };
    ScriptedUnit unit;
    // The pins start at 0x05. Setting pin 1 gives 0x07, and clearing pin 0 then gives 0x06.
    PinService pins(dialect, 0x05);
    DeviceRecord& r = attach(unit.port(), 1, 0);
    pins.attach(r);
    r.cpMode1 = 5;
    r.cpMode2 = 7;
    r.cpMode3 = 9;
    EXPECT_EQ(QuorvexOutPio(0, 1, 3), 1);
    EXPECT_EQ(pins.pins(), 0x07) << "the other two pins keep their read states";
    EXPECT_EQ(QuorvexOutPio(0, 0, 0), 1);
    EXPECT_EQ(pins.pins(), 0x06);
    int v = 77;
    EXPECT_EQ(QuorvexGetOut(0, 2, &v), 1);
    EXPECT_EQ(v, 1);
    // All at once: no pin-function test.
    r.cpMode2 = 6;
    EXPECT_EQ(QuorvexOutPioAll(0, 0x0A), 1);
    EXPECT_EQ(pins.pins(), 0x02);
    EXPECT_EQ(QuorvexGetOutAll(0, &v), 1);
    EXPECT_EQ(v, 0x02);
    // With cpMode2 at 6 the single-pin call is refused with code 6 before any exchange, so it adds
    // nothing to the commands below.
    EXPECT_EQ(QuorvexOutPio(0, 1, 1), 0);
    EXPECT_EQ(lastError(), 6);
    EXPECT_EQ(pins.commands(), (std::vector<Bytes>{read(), set(0x07), read(), set(0x06), read(),
                                                   read(), set(0x02), read()}));
    EXPECT_EQ(pins.connections(), 8) << "one connection per pin exchange";
    EXPECT_TRUE(unit.received().empty()) << "nothing on the tunnel";
    EXPECT_EQ(resultLines(),
              (std::vector<std::string>{"QuorvexOutPio:0:1:3", "QuorvexOutPio:0:0:0",
                                        "QuorvexGetOut:0:2:1", "QuorvexOutPioAll:0:10",
                                        "QuorvexGetOutAll:0:2"}));
    if (shortDialect) {
      EXPECT_EQ(logTexts()[1], "getcp 03 -> 0 -> 00050000");
    }
  }
}

TEST_F(IoOutputsTest, FailedPinReadStopsThePinWrite) {
  ScriptedUnit unit;
  DeviceRecord& r = attach(unit.port(), 1, 0);
  r.cpPort = closedPort();
  // Mode 5 lets channel 0 pass the pin-function test, so the error comes from the refused
  // connection and not from code 6.
  r.cpMode1 = 5;
  EXPECT_EQ(QuorvexOutPio(0, 0, 1), 0);
  EXPECT_EQ(lastError(), 10061);
  EXPECT_EQ(QuorvexOutPioAll(0, 7), 0);
  EXPECT_EQ(lastError(), 10061);
  EXPECT_TRUE(resultLines().empty());
}

}  // namespace
}  // namespace qvx::test
