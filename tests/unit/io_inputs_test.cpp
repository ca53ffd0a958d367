// Digital inputs: the microcontroller's lines through the identity command,
// the input-bits query of model 2 on generation 3, and model 2's module pins.
#include "Quorvex.h"
#include "unit_peers.h"

namespace qvx::test {
namespace {

// Checks the three routes by which the input exports get their bits. Models 0, 1 and 4 to 10 send
// 0x55 0x55 and decode the two-byte identity reply; model 2 on generation 3 sends 0xEC and takes
// the bits from the second reply byte; model 2 elsewhere reads the module pins and then the
// identity. ScriptedUnit answers in script order, so calls must match the script one for one. An
// identity reply also rewrites the slot's model, which decides the route of the next call.
class IoInputsTest : public UnitPeerTest {};

// Identity replies as a unit builds them: plain form for models 0..7, marked
// form for a class; inputs as bits 0..4.
Bytes plainIdentity(int model, int id, int inputs) {
  // Input 0 sits in bit 7, right above the model in bits 4 to 6, so a model over 7 would spill
  // into it; the low four bits hold 15 - id. Inputs 1 to 4 become bits 0 to 3 of the second byte.
  return {static_cast<std::uint8_t>((inputs & 1) << 7 | model << 4 | (15 - id)),
          static_cast<std::uint8_t>((inputs >> 1) & 0x0F)};
}
Bytes markedIdentity(int markedClass, int id, int inputs) {
  // The class fills the upper four bits, and there is room for inputs 0 and 1 alone. Class 0x40,
  // id 5, inputs 0x02 gives 0x4A 0x72; the 0x70 sets it apart from the plain form, whose second
  // byte stays below 0x10.
  return {static_cast<std::uint8_t>(markedClass | (15 - id)),
          static_cast<std::uint8_t>(0x70 | (inputs & 3))};
}

constexpr int kAll = -1;  // QuorvexInPioAll instead of one channel

TEST_F(IoInputsTest, MicrocontrollerInputsByModel) {
  const struct {
    int model, generation, channel;
    Bytes reply;
    int value, modelAfter;
  } cases[] = {
      {0, 0, 0, plainIdentity(0, 3, 0x15), 1, 0},
      {0, 0, 1, plainIdentity(0, 3, 0x15), 0, 0},
      {0, 0, 2, plainIdentity(0, 3, 0x15), 1, 0},
      // Channels 3 and 4 are refused alone but reported by the all-channel read.
      {0, 0, kAll, plainIdentity(0, 3, 0x15), 0x15, 0},
      {1, 0, 2, plainIdentity(1, 0, 0x04), 1, 1},
      {1, 3, kAll, plainIdentity(1, 0, 0x1B), 0x1B, 1},
      {4, 0, 1, plainIdentity(4, 15, 0x02), 1, 4},
      {6, 3, 0, plainIdentity(6, 1, 0x1E), 0, 6},
      {5, 0, 4, plainIdentity(5, 2, 0x10), 1, 5},
      {5, 0, 3, plainIdentity(5, 2, 0x10), 0, 5},
      {7, 0, 1, markedIdentity(0x40, 5, 0x02), 1, 7},
      {9, 0, 0, markedIdentity(0x20, 5, 0x01), 1, 9},
      {8, 3, kAll, markedIdentity(0x50, 5, 0x03), 0x03, 8},
      // A model-10 unit reads back as 8: the input read's own decoding rule.
      {10, 0, 1, markedIdentity(0x30, 5, 0x02), 1, 8},
      // The reply rewrites the model that later calls dispatch on.
      {0, 0, 0, plainIdentity(3, 7, 0x01), 1, 3},
  };
  std::vector<Exchange> script;
  Bytes expected;
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    script.push_back({2, c.reply});
    expected.insert(expected.end(), {0x55, 0x55});
    lines.push_back(c.channel == kAll ? "QuorvexInPioAll:0:" + std::to_string(c.value)
                                      : "QuorvexInPio:0:" + std::to_string(c.channel) + ":" +
                                            std::to_string(c.value));
  }
  ScriptedUnit unit(script);
  DeviceRecord& r = attach(unit.port(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "model " << c.model << " channel " << c.channel);
    // Set again for each row, because the reply to the row before has rewritten it: the model 10
    // row, for one, leaves 8 behind.
    r.model = c.model;
    r.generation = c.generation;
    int v = 77;
    EXPECT_EQ(c.channel == kAll ? QuorvexInPioAll(0, &v) : QuorvexInPio(0, c.channel, &v), 1);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(r.model, c.modelAfter);
  }
  EXPECT_EQ(unit.received(), expected);
  EXPECT_EQ(resultLines(), lines);
  // This is the first row's reply: input 0 gives 0x80 and 15 - 3 gives 0x0C, together 8c, and 0x15
  // >> 1 gives 0a.
  EXPECT_EQ(logTexts()[1], "getpio 5555 -> 0 -> 8c0a");
}

TEST_F(IoInputsTest, InputBitsQueryOfModel2OnGenerationQ) {
  // Seven single-channel reads and one full read use up the eight equal replies. The ninth is
  // 0xC5, which is 0x45 with bit 7 added, and must still read as 0x45.
  std::vector<Exchange> script(8, Exchange{1, {0xEC, 0x45}});
  script.push_back({1, {0x00, 0xC5}});  // first byte not tested, bit 7 not reported
  ScriptedUnit unit(script);
  DeviceRecord& r = attach(unit.port(), 2, 3);
  for (int channel = 0; channel < 7; ++channel) {
    int v = 77;
    ASSERT_EQ(QuorvexInPio(0, channel, &v), 1);
    EXPECT_EQ(v, (0x45 >> channel) & 1) << channel;
  }
  std::filesystem::remove("QuorvexLog.csv");
  int bits = 77;
  ASSERT_EQ(QuorvexInPioAll(0, &bits), 1);
  EXPECT_EQ(bits, 0x45);
  EXPECT_EQ(logTexts(), (std::vector<std::string>{
                            "QuorvexInPioAll", "QuorvexSendSerialData",
                            "sendserial 1:ec000000... -> 0", "QuorvexReceiveSerialData",
                            "recvserial 0 -> 2:ec450000...", "QuorvexInPioAll:0:69"}));
  ASSERT_EQ(QuorvexInPioAll(0, &bits), 1);
  EXPECT_EQ(bits, 0x45);
  EXPECT_EQ(unit.received(), Bytes(9, 0xEC));
  EXPECT_EQ(r.model, 2) << "the query does not touch the model";
}

TEST_F(IoInputsTest, InputBitsReplyInOneByteIsCompletedOrFails) {
  {
    // The trailing 1 splits the reply after its first byte. The log then shows a receive for 2
    // bytes and another for the missing 1; bit 2 of 0x06 is the value read.
    ScriptedUnit split({{1, {0xEC, 0x06}, 1}});
    attach(split.port(), 2, 3);
    std::filesystem::remove("QuorvexLog.csv");
    int v = 77;
    ASSERT_EQ(QuorvexInPio(0, 2, &v), 1) << "the second byte is waited for";
    EXPECT_EQ(v, 1);
    EXPECT_EQ(logTexts(), (std::vector<std::string>{
                              "QuorvexInPio", "QuorvexSendSerialData",
                              "sendserial 1:ec000000... -> 0", "QuorvexReceiveSerialData",
                              "recvserial 0 -> 2:ec000000...", "QuorvexReceiveSerialData",
                              "recvserial 0 -> 1:06000000...", "QuorvexInPio:0:2:1"}));
  }
  {
    ScriptedUnit half({Exchange{1, {0xEC}}});
    attachQuickly(half.port(), 2, 3, 200);
    int v = 77;
    EXPECT_EQ(QuorvexInPioAll(0, &v), 0);
    EXPECT_EQ(lastError(), 10060) << "no second byte within the timeout";
    EXPECT_EQ(v, 0);
  }
  {
    // The unit takes the request, sends nothing and closes. A failed read can therefore leave
    // lastError at 0, so callers have to test the return value and not the error code.
    ScriptedUnit closing({{1, {}, -1, true}});
    attach(closing.port(), 2, 3);
    int v = 77;
    EXPECT_EQ(QuorvexInPio(0, 0, &v), 0);
    EXPECT_EQ(lastError(), 0) << "the unit closed: the pass-through receive leaves 0";
    EXPECT_EQ(v, 0);
  }
}

TEST_F(IoInputsTest, Model2AwayFromGenerationQReadsPinsThenTheMicrocontroller) {
  for (PinService::Dialect dialect : {PinService::kShort, PinService::kLong}) {
    SCOPED_TRACE(dialect == PinService::kShort ? "short dialect" : "long dialect");
    const Bytes identity = plainIdentity(2, 4, 0x13);
    ScriptedUnit unit(std::vector<Exchange>(4, Exchange{2, identity}));
    PinService pins(dialect, 0x05);  // pin 1 on, pin 2 off, pin 3 on
    pins.attach(attach(unit.port(), 2, 0));
    int v[4] = {77, 77, 77, 77};
    // Channels 5 and 6 come from pins 1 and 2, and channel 4 from bit 4 of the identity's 0x13.
    // Pin 3 is on but appears in no result.
    ASSERT_EQ(QuorvexInPioAll(0, &v[0]), 1);
    ASSERT_EQ(QuorvexInPio(0, 5, &v[1]), 1);
    ASSERT_EQ(QuorvexInPio(0, 6, &v[2]), 1);
    ASSERT_EQ(QuorvexInPio(0, 4, &v[3]), 1);
    EXPECT_EQ(v[0], 0x13 | 0x20) << "pin 1 as bit 5, pin 2 as bit 6";
    EXPECT_EQ(v[1], 1);
    EXPECT_EQ(v[2], 0);
    EXPECT_EQ(v[3], 1);
    EXPECT_EQ(pins.connections(), 4) << "pins read for every channel";
    const Bytes read = dialect == PinService::kShort ? Bytes{0x03} : Bytes{0x13, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(pins.commands(), std::vector<Bytes>(4, read));
    EXPECT_EQ(unit.received().size(), 8u);
  }
}

TEST_F(IoInputsTest, FailedPinReadStopsBeforeTheMicrocontroller) {
  // A reply is scripted although none may be used, so a request sent after the failed pin read
  // would be recorded and answered.
  ScriptedUnit unit({{2, plainIdentity(2, 0, 0x1F)}});
  attach(unit.port(), 2, 0).cpPort = closedPort();
  int v = 77;
  EXPECT_EQ(QuorvexInPioAll(0, &v), 0);
  EXPECT_EQ(lastError(), 10061);
  EXPECT_EQ(v, 0);
  // Channel 1 is a microcontroller input, yet it fails as well, since the pins are read first
  // whatever the channel.
  EXPECT_EQ(QuorvexInPio(0, 1, &v), 0);
  EXPECT_EQ(lastError(), 10061);
  EXPECT_TRUE(unit.received().empty());
}

TEST_F(IoInputsTest, FailedInputReadLeavesZeroAndItsError) {
  ScriptedUnit silent;
  attachQuickly(silent.port(), 0, 0, 200);
  int v = 77;
  EXPECT_EQ(QuorvexInPio(0, 0, &v), 0);
  EXPECT_EQ(lastError(), 10060);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(logTexts(), (std::vector<std::string>{"QuorvexInPio", "getpio recv error."}));
  EXPECT_EQ(gTable[0].model, 0) << "no reply, no model change";
}

}  // namespace
}  // namespace qvx::test
