// Unit timing and mail parameters: the bytes each setter sends or refuses,
// the registers the getters read and what they take from them, the model
// sets, and model codes outside -1..10.
#include <functional>
#include <map>

#include "Quorvex.h"
#include "unit_peers.h"

namespace qvx::test {
namespace {

// Tests the timing and mail parameter calls against a scripted TCP peer. Most tests walk a case
// table twice: first to build the peer's script together with the expected bytes and result lines,
// then to make the calls. Both walks must keep the same order, because the peer plays its steps in
// sequence and its received bytes are compared as one stream. The attached record's model decides
// whether a call is sent, refused with code 6, or succeeds without any traffic.
class ParametersTest : public UnitPeerTest {};

using Setter = int(QUORVEX_CALL*)(int, int);
using Getter = int(QUORVEX_CALL*)(int, int*);

// Lies outside 0 to 255, so it cannot be mistaken for a byte that is sent.
constexpr int kRefused = -1;

TEST_F(ParametersTest, SettersSendTheirRegisterAndValueOrRefuse) {
  // Disconnection and notice time share register 0x91. The first fills the low half and leaves the
  // high half 0 (10 gives 0x0A); the second fills the high half and sets the low half to F (4
  // gives 0x4F). For the mail values, -1 becomes 0xFF and is refused, while 0x21F becomes 0x1F and
  // passes.
  const struct {
    const char* name;
    Setter set;
    int value;
    int sent;  // the value byte, or kRefused
  } cases[] = {
      {"QuorvexSetDisconnectionTime", QuorvexSetDisconnectionTime, 15, 0x0F},
      {"QuorvexSetDisconnectionTime", QuorvexSetDisconnectionTime, 10, 0x0A},
      {"QuorvexSetDisconnectionTime", QuorvexSetDisconnectionTime, 0, 0x00},
      {"QuorvexSetDisconnectionTime", QuorvexSetDisconnectionTime, 16, kRefused},
      {"QuorvexSetDisconnectionTime", QuorvexSetDisconnectionTime, -1, kRefused},
      {"QuorvexSetNoticeTime", QuorvexSetNoticeTime, 4, 0x4F},
      {"QuorvexSetNoticeTime", QuorvexSetNoticeTime, 3, 0x3F},
      {"QuorvexSetNoticeTime", QuorvexSetNoticeTime, 0, 0x0F},
      {"QuorvexSetNoticeTime", QuorvexSetNoticeTime, 5, kRefused},
      {"QuorvexSetNoticeTime", QuorvexSetNoticeTime, -1, kRefused},
      {"QuorvexSetResendWaitTime", QuorvexSetResendWaitTime, 1, 0x01},
      {"QuorvexSetResendWaitTime", QuorvexSetResendWaitTime, 15, 0x0F},
      {"QuorvexSetResendWaitTime", QuorvexSetResendWaitTime, 0, kRefused},
      {"QuorvexSetResendWaitTime", QuorvexSetResendWaitTime, 16, kRefused},
      {"QuorvexSetResendWaitTime", QuorvexSetResendWaitTime, -3, kRefused},
      {"QuorvexSetDiDetectTime", QuorvexSetDiDetectTime, 4, 0x04},
      {"QuorvexSetDiDetectTime", QuorvexSetDiDetectTime, 20, 0x14},
      {"QuorvexSetDiDetectTime", QuorvexSetDiDetectTime, 3, kRefused},
      {"QuorvexSetDiDetectTime", QuorvexSetDiDetectTime, 21, kRefused},
      {"QuorvexSetDiDetectTime", QuorvexSetDiDetectTime, -1, kRefused},
      // The mail values: only the low 8 bits are tested and sent.
      {"QuorvexSetDiMailLogic", QuorvexSetDiMailLogic, 31, 0x1F},
      {"QuorvexSetDiMailLogic", QuorvexSetDiMailLogic, 32, kRefused},
      {"QuorvexSetDiMailLogic", QuorvexSetDiMailLogic, 256, 0x00},
      {"QuorvexSetDiMailLogic", QuorvexSetDiMailLogic, -1, kRefused},
      {"QuorvexSetDiMailLogic", QuorvexSetDiMailLogic, -256, 0x00},
      {"QuorvexSetDiMailEnable", QuorvexSetDiMailEnable, 0x21F, 0x1F},
      {"QuorvexSetDiMailEnable", QuorvexSetDiMailEnable, 0x20, kRefused},
  };
  const std::map<std::string, std::uint8_t> registers = {
      {"QuorvexSetDisconnectionTime", 0x91}, {"QuorvexSetNoticeTime", 0x91},
      {"QuorvexSetResendWaitTime", 0x92},    {"QuorvexSetDiDetectTime", 0x93},
      {"QuorvexSetDiMailLogic", 0x94},       {"QuorvexSetDiMailEnable", 0x95}};
  std::vector<Exchange> script;
  Bytes expected;
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    // Refused cases get no script step and no expected bytes, so anything sent for one of them
    // would break the comparison of the received stream.
    if (c.sent == kRefused) continue;
    const Bytes command{registers.at(c.name), static_cast<std::uint8_t>(c.sent)};
    // The peer waits for two bytes and answers with the same two, since a setter takes an exact
    // echo as success.
    script.push_back({2, command});
    expected.insert(expected.end(), command.begin(), command.end());
    // The result line shows the caller's value and not the byte sent: 256 is logged as 256
    // although 0x00 goes out.
    lines.push_back(std::string(c.name) + ":0:" + std::to_string(c.value));
  }
  ScriptedUnit unit(script);
  attach(unit.port(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << "(" << c.value << ")");
    EXPECT_EQ(c.set(0, c.value), c.sent == kRefused ? 0 : 1);
    EXPECT_EQ(lastError(), c.sent == kRefused ? 6 : 0);
  }
  EXPECT_EQ(unit.received(), expected);
  EXPECT_EQ(resultLines(), lines);
  // Belongs to the first case, value 15, sent as 0x91 0x0F.
  EXPECT_EQ(logTexts()[1], "setPICparameter 910f -> 0 -> 910f");
}

TEST_F(ParametersTest, GettersReadTheirSelectorAndTakeTheirPart) {
  // Getters do not apply the setters' limits: a notice time of 15 and a resend wait of 254 are
  // returned as read, though the setters would refuse both.
  const struct {
    const char* name;
    Getter get;
    std::uint8_t selector, byte;
    int value;
  } cases[] = {
      // The shared register: 0x3A holds disconnection time 10 and notice time 3.
      {"QuorvexGetDisconnectionTime", QuorvexGetDisconnectionTime, 0, 0x3A, 10},
      {"QuorvexGetNoticeTime", QuorvexGetNoticeTime, 0, 0x3A, 3},
      {"QuorvexGetNoticeTime", QuorvexGetNoticeTime, 0, 0xF0, 15},
      {"QuorvexGetResendWaitTime", QuorvexGetResendWaitTime, 1, 0xFE, 254},
      {"QuorvexGetDiDetectTime", QuorvexGetDiDetectTime, 2, 0x14, 20},
      {"QuorvexGetDiMailLogic", QuorvexGetDiMailLogic, 3, 0xFF, 255},
      {"QuorvexGetDiMailEnable", QuorvexGetDiMailEnable, 4, 0x1F, 31},
  };
  std::vector<Exchange> script;
  Bytes expected;
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    // A reply repeats 0x90 and then carries the register's byte; the selector is not sent back.
    script.push_back({2, {0x90, c.byte}});
    expected.insert(expected.end(), {0x90, c.selector});
    lines.push_back(std::string(c.name) + ":0:" + std::to_string(c.value));
  }
  ScriptedUnit unit(script);
  attach(unit.port(), 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No case expects 77, so a getter that fails to store its result is noticed.
    int v = 77;
    EXPECT_EQ(c.get(0, &v), 1);
    EXPECT_EQ(v, c.value);
  }
  EXPECT_EQ(unit.received(), expected);
  EXPECT_EQ(resultLines(), lines);
}

// One export call on device 0 with arguments that are valid for an accepted model, so that the
// model alone decides the outcome.
struct Member {
  const char* name;
  std::function<int()> call;
  // What the unit must receive and what it sends back. They are equal for setters; a getter's
  // reply has the register's byte in place of the selector.
  Bytes command, reply;
  bool setQ;  // model set 0, 5..10 rather than 0, 5, 6
};

std::vector<Member> allTwelve() {
  // Static, so the lambdas can use it without a capture and it still exists when they run after
  // this function has returned.
  static int out;
  return {
      {"SetDisconnectionTime", [] { return QuorvexSetDisconnectionTime(0, 1); }, {0x91, 1}, {0x91, 1}, false},
      {"GetDisconnectionTime", [] { return QuorvexGetDisconnectionTime(0, &out); }, {0x90, 0}, {0x90, 1}, false},
      {"SetNoticeTime", [] { return QuorvexSetNoticeTime(0, 1); }, {0x91, 0x1F}, {0x91, 0x1F}, true},
      {"GetNoticeTime", [] { return QuorvexGetNoticeTime(0, &out); }, {0x90, 0}, {0x90, 0x10}, true},
      {"SetResendWaitTime", [] { return QuorvexSetResendWaitTime(0, 2); }, {0x92, 2}, {0x92, 2}, false},
      {"GetResendWaitTime", [] { return QuorvexGetResendWaitTime(0, &out); }, {0x90, 1}, {0x90, 2}, false},
      {"SetDiDetectTime", [] { return QuorvexSetDiDetectTime(0, 5); }, {0x93, 5}, {0x93, 5}, true},
      {"GetDiDetectTime", [] { return QuorvexGetDiDetectTime(0, &out); }, {0x90, 2}, {0x90, 5}, true},
      {"SetDiMailLogic", [] { return QuorvexSetDiMailLogic(0, 3); }, {0x94, 3}, {0x94, 3}, false},
      {"GetDiMailLogic", [] { return QuorvexGetDiMailLogic(0, &out); }, {0x90, 3}, {0x90, 3}, false},
      {"SetDiMailEnable", [] { return QuorvexSetDiMailEnable(0, 4); }, {0x95, 4}, {0x95, 4}, false},
      {"GetDiMailEnable", [] { return QuorvexGetDiMailEnable(0, &out); }, {0x90, 4}, {0x90, 4}, false},
  };
}

TEST_F(ParametersTest, ModelSetsOfEveryMember) {
  const std::vector<Member> members = allTwelve();
  // The expected rule, used both to build the script and to judge the calls. Model -1 and models 1
  // to 4 are in neither set, so those calls must fail with 6.
  auto accepts = [](const Member& m, int model) {
    return model == 0 || model == 5 || model == 6 || (m.setQ && model >= 7 && model <= 10);
  };
  std::vector<Exchange> script;
  Bytes expected;
  // Yields 52 exchanges: eight members on three models and four members on seven.
  for (int model = -1; model <= 10; ++model) {
    for (const Member& m : members) {
      if (!accepts(m, model)) continue;
      script.push_back({2, m.reply});
      expected.insert(expected.end(), m.command.begin(), m.command.end());
    }
  }
  ScriptedUnit unit(script);
  DeviceRecord& r = attach(unit.port(), 0);
  for (int model = -1; model <= 10; ++model) {
    for (const Member& m : members) {
      SCOPED_TRACE(::testing::Message() << m.name << " on model " << model);
      // The model is changed directly in the attached record, so a single connection serves all
      // combinations.
      r.model = model;
      EXPECT_EQ(m.call(), accepts(m, model) ? 1 : 0);
      EXPECT_EQ(lastError(), accepts(m, model) ? 0 : 6);
    }
  }
  EXPECT_EQ(unit.received(), expected);
}

TEST_F(ParametersTest, FailuresLeaveThePresetAndTheChannelsError) {
  // One step per kind of failure: a wrong first byte, a second byte that differs from the 0x02
  // sent, and no reply at all, which ends in the timeout.
  ScriptedUnit unit({{2, {0x91, 0x3A}}, {2, {0x92, 0x03}}, {2, {}}});
  attachQuickly(unit.port(), 0, 0, 200);
  int v = 77;
  EXPECT_EQ(QuorvexGetDisconnectionTime(0, &v), 0);
  EXPECT_EQ(lastError(), 9) << "the reply does not start with 0x90";
  // The output is set to 0 even though the exchange failed, so the caller's 77 is lost.
  EXPECT_EQ(v, 0);
  EXPECT_EQ(logTexts().back(), "getPICparameter chk error.");
  EXPECT_EQ(QuorvexSetResendWaitTime(0, 2), 0);
  EXPECT_EQ(lastError(), 9) << "the second byte is not echoed";
  EXPECT_EQ(logTexts().back(), "setPICparameter chk error.");
  v = 77;
  EXPECT_EQ(QuorvexGetDiMailEnable(0, &v), 0);
  EXPECT_EQ(lastError(), 10060);
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(resultLines().empty());

  v = 77;
  // Slot 1 was never attached and gives 5, whereas the index 256 below is out of range and gives
  // 6.
  EXPECT_EQ(QuorvexGetNoticeTime(1, &v), 0);
  EXPECT_EQ(lastError(), 5);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(QuorvexSetNoticeTime(256, 1), 0);
  EXPECT_EQ(lastError(), 6);
  EXPECT_EQ(QuorvexGetNoticeTime(0, nullptr), 0);
  EXPECT_EQ(lastError(), 6);
  // Clears the flag directly, leaving the connection in place; the getter reports 1 and still
  // presets its output.
  gState.initialised = 0;
  v = 77;
  EXPECT_EQ(QuorvexGetDiDetectTime(0, &v), 0);
  EXPECT_EQ(lastError(), 1);
  EXPECT_EQ(v, 0);
  gState.initialised = 1;
  // Three commands of two bytes: the calls refused at entry sent nothing.
  EXPECT_EQ(unit.received(), (Bytes{0x90, 0x00, 0x92, 0x02, 0x90, 0x04}));
}

TEST_F(ParametersTest, ModelsOutsideTheTableSucceedWithoutSendingOrChecking) {
  ScriptedUnit unit;
  attach(unit.port(), 11);
  // On model 0 a notice time of 99 would be refused, as would the resend wait of 0 below; with a
  // model outside the table neither value is tested.
  EXPECT_EQ(QuorvexSetNoticeTime(0, 99), 1);
  EXPECT_EQ(QuorvexSetResendWaitTime(0, 0), 1);
  int v = 77;
  EXPECT_EQ(QuorvexGetDiDetectTime(0, &v), 1);
  // This 0 is the preset, as no reply was read; the result line logs it too.
  EXPECT_EQ(v, 0);
  v = 77;
  gTable[0].model = -5;
  EXPECT_EQ(QuorvexGetNoticeTime(0, &v), 1);
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(unit.received().empty());
  EXPECT_EQ(resultLines(),
            (std::vector<std::string>{"QuorvexSetNoticeTime:0:99", "QuorvexSetResendWaitTime:0:0",
                                      "QuorvexGetDiDetectTime:0:0", "QuorvexGetNoticeTime:0:0"}));
}

}  // namespace
}  // namespace qvx::test
