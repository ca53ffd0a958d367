// Automatic output switching: the time table in both directions, the
// commands over the pass-through exports, the model rule, short replies and
// model codes outside -1..10.
#include <climits>
#include <functional>

#include "Quorvex.h"
#include "unit_peers.h"

namespace qvx::test {
namespace {

// Adds nothing to UnitPeerTest beyond a group name. Here the setters send a two-byte command and
// the getters a single byte, and both wait for a reply.
class SwitchingTest : public UnitPeerTest {};

TEST_F(SwitchingTest, TimesRoundUpToTheNextTableEntry) {
  // Entries run in steps of 100 up to index 19 (2000) and are coarser after that, so both 2001 and
  // 3000 give index 20. Zero and negative times fall to the first entry; a time above the last
  // entry, 15000 at index 32, is refused.
  const struct {
    int time, index;  // index -1: refused
  } cases[] = {{0, 0},       {100, 0},    {-5, 0},     {INT_MIN, 0}, {101, 1},   {250, 2},
               {2000, 19},   {2001, 20},  {3000, 20},  {9999, 27},   {15000, 32}, {15001, -1},
               {INT_MAX, -1}};
  // Refused times get no script entry, so the final comparison also proves that they sent nothing.
  std::vector<Exchange> script;
  Bytes expected;
  for (const auto& c : cases) {
    if (c.index < 0) continue;
    script.push_back({2, {0xF2, static_cast<std::uint8_t>(c.index)}});
    expected.insert(expected.end(), {0xF2, static_cast<std::uint8_t>(c.index)});
  }
  ScriptedUnit unit(script);
  attach(unit.port(), 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(QuorvexSetAutoSwitchingTime(0, c.time), c.index < 0 ? 0 : 1);
    EXPECT_EQ(lastError(), c.index < 0 ? 6 : 0);
  }
  EXPECT_EQ(unit.received(), expected);
}

// The error code shows which check came first, since each call that should show the order breaks
// two rules at once or just the later one.
TEST_F(SwitchingTest, TheTimeIsMappedBeforeTheEntryCheck) {
  gState.initialised = 0;
  // Both the time and the library state are bad here, and 6 wins over 1. With a time that can be
  // mapped, the next call gets as far as error 1.
  EXPECT_EQ(QuorvexSetAutoSwitchingTime(0, 20000), 0);
  EXPECT_EQ(lastError(), 6);
  EXPECT_EQ(QuorvexSetAutoSwitchingTime(0, 500), 0);
  EXPECT_EQ(lastError(), 1);
  // Needed so that the calls below get past the initialised check and reach the device index.
  gState.initialised = 1;
  EXPECT_EQ(QuorvexSetAutoSwitchingTime(300, 15001), 0);
  EXPECT_EQ(lastError(), 6);
  // The time is the largest one accepted and nothing is attached as device 1, so the device check
  // is what fails, with 5.
  EXPECT_EQ(QuorvexSetAutoSwitchingTime(1, 15000), 0);
  EXPECT_EQ(lastError(), 5);
}

TEST_F(SwitchingTest, CommandsRepliesAndResultLines) {
  ScriptedUnit unit({
      {2, {0xF2, 0x02}},
      {1, {0xE2, 0x02}},
      {2, {0xF1, 0x01}},
      {2, {0x00}},  // a setter's reply is not examined
      {2, {0xF3, 0x1F}},
      {1, {0xE3, 0xFF}},
      {1, {0x55, 0x01}},  // nor is a getter's first byte
      {1, {0xE2, 0x20}},
  });
  attach(unit.port(), 4);
  EXPECT_EQ(QuorvexSetAutoSwitchingTime(0, 250), 1);
  int v = 77;
  EXPECT_EQ(QuorvexGetAutoSwitchingTime(0, &v), 1);
  EXPECT_EQ(v, 300);
  // Any non-zero argument would be hard to tell from a masked one with 1, so 5 is used: it travels
  // as 0x01, while the result line keeps 5.
  EXPECT_EQ(QuorvexSetAutoSwitchingActive(0, 5), 1);
  EXPECT_EQ(QuorvexSetAutoSwitchingActive(0, 0), 1);
  // The setter sends the low five bits, 0x3F becoming 0x1F, and its result line prints the
  // unmasked 63.
  EXPECT_EQ(QuorvexSetAutoSwitchingPio(0, 0x3F), 1);
  EXPECT_EQ(QuorvexGetAutoSwitchingPio(0, &v), 1);
  EXPECT_EQ(v, 255) << "not masked";
  EXPECT_EQ(QuorvexGetAutoSwitchingActive(0, &v), 1);
  EXPECT_EQ(v, 1);
  // 0x20 is index 32, the last entry, and reads back as 15000. Earlier, 250 was sent as index 2
  // and read back as 300: the getter returns the table's time, not the one that was set.
  EXPECT_EQ(QuorvexGetAutoSwitchingTime(0, &v), 1);
  EXPECT_EQ(v, 15000);
  EXPECT_EQ(unit.received(), (Bytes{0xF2, 0x02, 0xE2, 0xF1, 0x01, 0xF1, 0x00, 0xF3, 0x1F, 0xE3,
                                    0xE1, 0xE2}));
  EXPECT_EQ(resultLines(), (std::vector<std::string>{
                               "QuorvexSetAutoSwitchingTime:0:250",
                               "QuorvexGetAutoSwitchingTime:0:300",
                               "QuorvexSetAutoSwitchingActive:0:5",
                               "QuorvexSetAutoSwitchingActive:0:0",
                               "QuorvexSetAutoSwitchingPio:0:63",
                               "QuorvexGetAutoSwitchingPio:0:255",
                               "QuorvexGetAutoSwitchingActive:0:1",
                               "QuorvexGetAutoSwitchingTime:0:15000",
                           }));
  // These commands go through the exported send and receive functions, so their names and traces
  // appear between the entry line and the result line.
  const std::vector<std::string> log = logTexts();
  const std::vector<std::string> first(log.begin(), log.begin() + 6);
  EXPECT_EQ(first, (std::vector<std::string>{
                       "QuorvexSetAutoSwitchingTime", "QuorvexSendSerialData",
                       "sendserial 2:f2020000... -> 0", "QuorvexReceiveSerialData",
                       "recvserial 0 -> 2:f2020000...", "QuorvexSetAutoSwitchingTime:0:250"}));
}

TEST_F(SwitchingTest, AnIndexBeyondTheTableIsAnInvalidReply) {
  // 0x21 is 33, one past the last index, and 0xFF is the largest a byte can hold.
  ScriptedUnit unit({{1, {0xE2, 0x21}}, {1, {0xE2, 0xFF}}});
  attach(unit.port(), 3);
  for (int i = 0; i < 2; ++i) {
    int v = 77;
    EXPECT_EQ(QuorvexGetAutoSwitchingTime(0, &v), 0);
    EXPECT_EQ(lastError(), 9);
    // The output is set to 0 before the reply is judged, so a failed call does not leave the
    // caller's old value.
    EXPECT_EQ(v, 0);
  }
  EXPECT_TRUE(resultLines().empty());
}

TEST_F(SwitchingTest, OneByteRepliesAndFailedReceives) {
  {
    // The first reply has two bytes and the second has one. The getter needs byte 1, where the
    // value sits; the setter is content with the echo alone.
    ScriptedUnit unit({{1, {0xE3, 0x11}, 1}, {2, {0xF3}}});
    attach(unit.port(), 3);
    int v = 77;
    EXPECT_EQ(QuorvexGetAutoSwitchingPio(0, &v), 1) << "the getter waits for byte 1";
    EXPECT_EQ(v, 0x11);
    EXPECT_EQ(QuorvexSetAutoSwitchingPio(0, 1), 1) << "a setter takes any non-empty reply";
  }
  {
    ScriptedUnit unit({Exchange{1, {0xE1}}});
    attachQuickly(unit.port(), 3, 0, 200);
    int v = 77;
    EXPECT_EQ(QuorvexGetAutoSwitchingActive(0, &v), 0);
    EXPECT_EQ(lastError(), 10060) << "byte 1 never came";
    EXPECT_EQ(v, 0);
  }
  {
    // A setter cut off this way returns 0 with no error code, so the return value is the sign of
    // failure here, not lastError.
    ScriptedUnit unit({{2, {}, -1, true}});
    attach(unit.port(), 3);
    EXPECT_EQ(QuorvexSetAutoSwitchingActive(0, 1), 0);
    EXPECT_EQ(lastError(), 0) << "the unit closed and nothing arrived";
  }
  EXPECT_EQ(resultLines(), (std::vector<std::string>{"QuorvexGetAutoSwitchingPio:0:17",
                                                     "QuorvexSetAutoSwitchingPio:0:1"}));
}

TEST_F(SwitchingTest, ModelRuleOfTheFamily) {
  // Restates the rule the exports should follow: models 3 and 4 in both generations tried, models
  // 0, 1 and 6 only with generation 3.
  auto accepted = [](int model, int generation) {
    return model == 3 || model == 4 ||
           (generation == 3 && (model == 0 || model == 1 || model == 6));
  };
  std::vector<Exchange> script;
  Bytes expected;
  // Must walk models and generations in the same order as the calling loop below, because the
  // script is used up in sequence.
  for (int model = -1; model <= 10; ++model) {
    for (int generation : {0, 3}) {
      if (!accepted(model, generation)) continue;
      script.push_back({2, {0xF3, 0x01}});
      script.push_back({1, {0xE3, 0x01}});
      expected.insert(expected.end(), {0xF3, 0x01, 0xE3});
    }
  }
  ScriptedUnit unit(script);
  DeviceRecord& r = attach(unit.port(), 0);
  for (int model = -1; model <= 10; ++model) {
    for (int generation : {0, 3}) {
      SCOPED_TRACE(::testing::Message() << "model " << model << " generation " << generation);
      r.model = model;
      r.generation = generation;
      const int ok = accepted(model, generation) ? 1 : 0;
      // A refused getter still writes 0 over the 77, unlike the pulse getters, which leave their
      // outputs alone when they refuse.
      int v = 77;
      EXPECT_EQ(QuorvexSetAutoSwitchingPio(0, 1), ok);
      EXPECT_EQ(lastError(), ok ? 0 : 6);
      EXPECT_EQ(QuorvexGetAutoSwitchingPio(0, &v), ok);
      EXPECT_EQ(v, ok ? 1 : 0);
    }
  }
  EXPECT_EQ(unit.received(), expected);
}

// Model 11 is neither accepted nor refused: the calls return 1 and write their result lines, yet
// no byte reaches the unit.
TEST_F(SwitchingTest, ModelsOutsideTheTableSucceedWithoutSending) {
  ScriptedUnit unit;
  attach(unit.port(), 11);
  // The three arrays are matched by index. 700 stands at the position of the time setter because
  // it must be a time the table can map.
  int(QUORVEX_CALL* const getters[])(int, int*) = {QuorvexGetAutoSwitchingActive, QuorvexGetAutoSwitchingTime,
                                        QuorvexGetAutoSwitchingPio};
  int(QUORVEX_CALL* const setters[])(int, int) = {QuorvexSetAutoSwitchingActive, QuorvexSetAutoSwitchingTime,
                                      QuorvexSetAutoSwitchingPio};
  const int arguments[] = {1, 700, 9};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(setters[i](0, arguments[i]), 1);
    int v = 77;
    EXPECT_EQ(getters[i](0, &v), 1);
    EXPECT_EQ(v, 0) << "the preset";
  }
  EXPECT_EQ(QuorvexSetAutoSwitchingTime(0, 15001), 0) << "the time is still mapped first";
  EXPECT_EQ(lastError(), 6);
  EXPECT_TRUE(unit.received().empty());
  EXPECT_EQ(resultLines(), (std::vector<std::string>{
                               "QuorvexSetAutoSwitchingActive:0:1",
                               "QuorvexGetAutoSwitchingActive:0:0",
                               "QuorvexSetAutoSwitchingTime:0:700",
                               "QuorvexGetAutoSwitchingTime:0:0",
                               "QuorvexSetAutoSwitchingPio:0:9",
                               "QuorvexGetAutoSwitchingPio:0:0",
                           }));
}

}  // namespace
}  // namespace qvx::test
