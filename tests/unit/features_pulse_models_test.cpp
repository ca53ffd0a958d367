// Pulse counting: which model codes and generations each member accepts,
// model codes outside -1..10, entry checks and failed exchanges.
#include <functional>

#include "Quorvex.h"
#include "unit_peers.h"

namespace qvx::test {
namespace {

// Tests which models and generations the pulse counting calls accept, and what they do when an
// exchange fails. A table pairs each call with its acceptance rule and the exchanges an accepting
// unit sees; the main test turns it into a script and an expected byte stream, then makes the
// calls in the same order. Model and generation are written straight into the attached record
// between calls. Unlike the parameter getters, these readers leave their outputs alone unless a
// reply is accepted.
class PulseModelsTest : public UnitPeerTest {};

// Takes the generation without using it, so that both rules fit the same function pointer in
// Member.
bool inSetP(int model, int) { return model == 0 || model == 5 || model == 6; }
bool inSetR(int model, int generation) {
  // Accepts models 0, 1, 2, 4, 5 and 6, and those for generation 3 only.
  return generation == 3 && model >= 0 && model <= 6 && model != 3;
}

// One export call on device 0 with valid arguments, so that model and generation alone decide
// whether it succeeds.
struct Member {
  const char* name;
  std::function<int()> call;
  bool (*accepts)(int model, int generation);
  std::vector<Exchange> exchanges;  // what an accepting unit sees
};

std::vector<Member> allSixteen() {
  // Static storage lets the lambdas write their outputs without captures, after this function has
  // returned.
  static int a, b, c, d;
  static unsigned v;
  using B = Bytes;
  // On and Off list two exchanges because they read the state with 0xE4 before they write with
  // 0xF4. An expect count of 1 marks a command that is a single byte.
  return {
      {"On", [] { return QuorvexPulseModeOn(0); }, inSetP, {{1, {0xE4, 0x01}}, {2, {0xF4, 0x01}}}},
      {"Off", [] { return QuorvexPulseModeOff(0); }, inSetP, {{1, {0xE4, 0x00}}, {2, {0xF4, 0x02}}}},
      {"GetState", [] { return QuorvexPulseModeGetState(0, &a); }, inSetP, {{1, {0xE4, 0x00}}}},
      {"GetCount", [] { return QuorvexPulseModeGetCount(0, &a); }, inSetP,
       {{2, {0xF5, 0, 0, 0, 1}}}},
      {"GetCount2", [] { return QuorvexPulseModeGetCount2(0, 4, &a); }, inSetR,
       {{2, B{0xE5, 0, 0, 0, 0, 0, 1}}}},
      {"SetConfig", [] { return QuorvexPulseModeSetConfig(0, 1, 0, 0, 0); }, inSetP,
       {{3, {0xF6, 0x02, 0x00}}}},
      {"GetConfig", [] { return QuorvexPulseModeGetConfig(0, &a, &b, &c, &d); }, inSetP,
       {{1, {0xE6, 0x01, 0x00}}}},
      {"SetConfig2", [] { return QuorvexPulseModeSetConfig2(0, 1, 4); }, inSetR,
       {{3, {0xF8, 0x01, 0x04}}}},
      {"GetConfig2", [] { return QuorvexPulseModeGetConfig2(0, &a, &b); }, inSetR,
       {{1, {0xE8, 0x01, 0x04}}}},
      {"SetConfigChannel", [] { return QuorvexPulseModeSetConfigChannel(0, 1, 0, 1); }, inSetR,
       {{2, {0xFB, 0x14}}}},
      {"GetConfigChannel", [] { return QuorvexPulseModeGetConfigChannel(0, 1, &a, &b); }, inSetR,
       {{2, {0xEB, 0x10, 0x04}}}},
      {"SetAlart", [] { return QuorvexPulseModeSetAlart(0, 1, 0, 1); }, inSetR,
       {{8, B{0xF9, 0x01, 0, 0, 0, 0, 0, 1}}}},
      {"GetAlart", [] { return QuorvexPulseModeGetAlart(0, &a, &b, &v); }, inSetR,
       {{1, B{0xE9, 0x01, 0, 0, 0, 0, 0, 1}}}},
      {"ContinuesOn", [] { return QuorvexPulseModeContinuesOn(0); }, inSetP, {{2, {0xF7, 0x01}}}},
      {"ContinuesOff", [] { return QuorvexPulseModeContinuesOff(0); }, inSetP, {{2, {0xF7, 0x02}}}},
      {"ContinuesGetState", [] { return QuorvexPulseModeContinuesGetState(0, &a); }, inSetP,
       {{1, {0xE7, 0x01}}}},
  };
}

// What the unit receives in an exchange: the first `expect` bytes of a
// writer's echo, or the reader's command as the script's step implies.
Bytes commandOf(const char* name, const Exchange& e) {
  // In these three calls the second command byte differs from the reply's second byte. GetCount
  // sends 0xF5 0x04 but is answered 0xF5 0x00 and onward, so cutting the command out of the reply
  // would give the wrong bytes.
  const std::string n = name;
  if (n == "GetCount") return {0xF5, 0x04};
  if (n == "GetCount2") return {0xE5, 0x04};
  if (n == "GetConfigChannel") return {0xEB, 0x01};
  return Bytes(e.reply.begin(), e.reply.begin() + e.expect);
}

TEST_F(PulseModelsTest, ModelSetsAndGenerationOfEveryMember) {
  const std::vector<Member> members = allSixteen();
  std::vector<Exchange> script;
  Bytes expected;
  for (int model = -1; model <= 10; ++model) {
    // Generation 0 shows that the calls under inSetR are refused even on a model they otherwise
    // accept.
    for (int generation : {0, 3}) {
      for (const Member& m : members) {
        if (!m.accepts(model, generation)) continue;
        // A call with two exchanges adds two script steps, in the order in which the unit meets
        // them.
        for (const Exchange& e : m.exchanges) {
          script.push_back(e);
          const Bytes command = commandOf(m.name, e);
          expected.insert(expected.end(), command.begin(), command.end());
        }
      }
    }
  }
  ScriptedUnit unit(script);
  DeviceRecord& r = attach(unit.port(), 0);
  for (int model = -1; model <= 10; ++model) {
    for (int generation : {0, 3}) {
      for (const Member& m : members) {
        SCOPED_TRACE(::testing::Message() << m.name << " on model " << model << " generation "
                                          << generation);
        r.model = model;
        r.generation = generation;
        const bool ok = m.accepts(model, generation);
        EXPECT_EQ(m.call(), ok ? 1 : 0);
        EXPECT_EQ(lastError(), ok ? 0 : 6);
      }
    }
  }
  // Also proves that refused calls sent nothing, since a single extra byte would shift the stream.
  EXPECT_EQ(unit.received(), expected);
}

TEST_F(PulseModelsTest, ModelsOutsideTheTableStillCheckButSendNothing) {
  ScriptedUnit unit;
  // Generation 3 lets the inSetR calls past their generation test, which is still made for a model
  // outside the table.
  DeviceRecord& r = attach(unit.port(), 11, 3);
  EXPECT_EQ(QuorvexPulseModeSetAlart(0, 2, 1, 5), 1);
  // The value 7 is refused although nothing would be sent, so the argument check does not depend
  // on the model.
  EXPECT_EQ(QuorvexPulseModeSetAlart(0, 7, 1, 5), 0);
  EXPECT_EQ(lastError(), 6);
  int count = 1234, state = 55, on = 66;
  EXPECT_EQ(QuorvexPulseModeGetCount2(0, 0, &count), 1);
  EXPECT_EQ(count, 1234) << "left as the caller passed it";
  EXPECT_EQ(QuorvexPulseModeGetState(0, &state), 1);
  EXPECT_EQ(state, 55);
  EXPECT_EQ(QuorvexPulseModeContinuesGetState(0, &on), 1);
  int ch = 1, mode = 2;
  // Above the signed 32-bit range: the result line prints it as a signed number, 3000000000 -
  // 4294967296 = -1294967296.
  unsigned value = 3000000000u;
  EXPECT_EQ(QuorvexPulseModeGetAlart(0, &ch, &mode, &value), 1);
  // On and Off call the state reader first, which gets no reply here; that is why a GetState line
  // with -1 comes before each of their own lines.
  EXPECT_EQ(QuorvexPulseModeOn(0), 1);
  EXPECT_EQ(QuorvexPulseModeOff(0), 1);
  r.generation = 0;
  EXPECT_EQ(QuorvexPulseModeSetConfig2(0, 1, 4), 0) << "the generation test is still made";
  EXPECT_EQ(lastError(), 6);
  EXPECT_EQ(QuorvexPulseModeSetConfig(0, 3, 0, 0, 0), 1) << "no model 0 or 6 to refuse channel 3";
  EXPECT_TRUE(unit.received().empty());
  // The two refused calls, SetAlart with 7 and SetConfig2, leave no line.
  EXPECT_EQ(resultLines(), (std::vector<std::string>{
                               "QuorvexPulseModeSetAlart:0:2:1:5",
                               "QuorvexPulseModeGetCount2:0:0:1234",
                               "QuorvexPulseModeGetState:0:55",
                               "QuorvexPulseModeContinuesGetState:0:66",
                               "QuorvexPulseModeGetAlart:0:1:2:-1294967296",
                               "QuorvexPulseModeGetState:0:-1",
                               "QuorvexPulseModeOn:0",
                               "QuorvexPulseModeGetState:0:-1",
                               "QuorvexPulseModeOff:0",
                               "QuorvexPulseModeSetConfig:0:3:UP:0:0",
                           }));
}

TEST_F(PulseModelsTest, EntryChecksAndFailedExchangesLeaveOutputsUntouched) {
  // The steps are a good reply sent in two parts, a reply of two bytes where three are due, an
  // echo ending in 0x0B instead of 0x0A, and a reply that does not start with 0xE6.
  ScriptedUnit unit({{1, {0xE6, 0x1B, 0x0A}, 2}, {1, {0xE8, 0x01}}, {3, {0xF6, 0x1B, 0x0B}},
                     {1, {0x00, 0x01, 0x02}}});
  // Generation 3 is needed for GetConfig2; with another one it would be refused before any
  // exchange.
  attachQuickly(unit.port(), 0, 3, 300);
  int a = 77, b = 77, c = 77, d = 77;
  ASSERT_EQ(QuorvexPulseModeGetConfig(0, &a, &b, &c, &d), 1) << "a reply in two pieces";
  // The successful call has just filled the outputs, so they are reset for the check after the
  // failures.
  a = b = c = d = 77;
  EXPECT_EQ(QuorvexPulseModeGetConfig2(0, &a, &b), 0) << "a reply one byte short";
  EXPECT_EQ(lastError(), 10060);
  EXPECT_EQ(logTexts().back(), "getPICparameter2 recv error.");
  EXPECT_EQ(QuorvexPulseModeSetConfig(0, 2, 1, 1, 10), 0);
  EXPECT_EQ(lastError(), 9) << "a later byte of the echo differs";
  EXPECT_EQ(logTexts().back(), "setPICparameter2 chk error.");
  EXPECT_EQ(QuorvexPulseModeGetConfig(0, &a, &b, &c, &d), 0);
  EXPECT_EQ(lastError(), 9);
  EXPECT_EQ(logTexts().back(), "getPICparameter2 chk error.");
  // Covers both failing readers: the short reply and the wrong first byte stored nothing, not even
  // the bytes that did arrive.
  EXPECT_EQ((std::vector<int>{a, b, c, d}), (std::vector<int>{77, 77, 77, 77}));

  gState.initialised = 0;
  EXPECT_EQ(QuorvexPulseModeGetState(0, &a), 0);
  EXPECT_EQ(lastError(), 1);
  gState.initialised = 1;
  // Index 256 and -1 are out of range and give 6; index 1 is within range but has no connection
  // and gives 5.
  EXPECT_EQ(QuorvexPulseModeGetCount(256, &a), 0);
  EXPECT_EQ(lastError(), 6);
  EXPECT_EQ(QuorvexPulseModeContinuesOn(1), 0);
  EXPECT_EQ(lastError(), 5);
  EXPECT_EQ(QuorvexPulseModeOn(-1), 0);
  EXPECT_EQ(lastError(), 6);
  EXPECT_EQ(a, 77) << "readers are not preset";
  // Just the first call succeeded, so it alone has a result line: the reply bytes 0x1B, 0x0A read
  // as 2, DOWN, 1 and 10.
  EXPECT_EQ(resultLines(), std::vector<std::string>{"QuorvexPulseModeGetConfig:0:2:DOWN:1:10"});
}

}  // namespace
}  // namespace qvx::test
