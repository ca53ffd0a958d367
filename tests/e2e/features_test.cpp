// Unit parameters, automatic output switching and pulse counting through the
// real exports against simulated units: what each unit's microcontroller
// received and what it holds afterwards.
#include "e2e_fixture.h"

namespace qvx::test {
namespace {

using sim::Service;

class FeaturesE2eTest : public E2eTest {};

// Two values share register 0: 0x3A holds the disconnection time 10 in its low nibble (0xA) and
// the notice time 3 in its high nibble.
TEST_F(FeaturesE2eTest, UnitParametersShareAndSplitTheirRegisters) {
  sim::Unit u = connectOne([](sim::UnitState& s) { s.model = 6; });
  int v = 77;
  ASSERT_EQ(QuorvexGetDisconnectionTime(0, &v), 1);
  EXPECT_EQ(v, 10) << "register 0x3A";
  ASSERT_EQ(QuorvexGetNoticeTime(0, &v), 1);
  EXPECT_EQ(v, 3);
  ASSERT_EQ(QuorvexSetNoticeTime(0, 4), 1);
  // The setter does not read the register first. It puts 4 into the high nibble and fills the low
  // one with 0xF, so the 10 read above is no longer there.
  EXPECT_EQ(u.state().registers[0], 0x4F);
  ASSERT_EQ(QuorvexSetDiDetectTime(0, 20), 1);
  ASSERT_EQ(QuorvexGetDiDetectTime(0, &v), 1);
  EXPECT_EQ(v, 20);
  // 256 + 17 is 0x111, of which the low byte 0x11 is sent; the call still answers 1.
  ASSERT_EQ(QuorvexSetDiMailLogic(0, 256 + 17), 1);
  EXPECT_EQ(u.state().registers[3], 17);
  EXPECT_EQ(QuorvexSetResendWaitTime(0, 0), 0);
  EXPECT_EQ(code(), 6);
  // Read as pairs: 0x90 takes a register number to read, and 0x91 plus the register number writes
  // that register, so 0x93 0x14 puts 20 into register 2. The refused resend wait time adds
  // nothing.
  EXPECT_EQ(u.received(Service::Data), (Bytes{0x90, 0x00, 0x90, 0x00, 0x91, 0x4F, 0x93, 0x14,
                                              0x90, 0x02, 0x94, 0x11}));
}

TEST_F(FeaturesE2eTest, ParameterModelSetsAgainstAModel7Unit) {
  sim::Unit u = connectOne([](sim::UnitState& s) {
    // A marked identity of class 0x40 is what makes the library report model 7 below.
    s.form = sim::IdentityForm::Marked;
    s.markedClass = 0x40;
  });
  int model = 0;
  ASSERT_EQ(QuorvexGetModel(0, &model), 1);
  ASSERT_EQ(model, 7);
  EXPECT_EQ(QuorvexSetNoticeTime(0, 1), 1);
  // Model 7 takes a notice time but refuses the disconnection time with code 6 before sending, so
  // 0x91 0x1F (notice time 1 over a filled low nibble) stays the whole traffic.
  EXPECT_EQ(QuorvexSetDisconnectionTime(0, 1), 0);
  EXPECT_EQ(code(), 6);
  EXPECT_EQ(u.received(Service::Data), (Bytes{0x91, 0x1F}));
}

TEST_F(FeaturesE2eTest, AutomaticSwitchingOverThePassThroughExports) {
  sim::Unit u = connectOne([](sim::UnitState& s) { s.model = 3; });
  logAll();
  ASSERT_EQ(QuorvexSetAutoSwitchingTime(0, 250), 1);
  // The time travels as an index: 250 goes out as index 2, which reads back as 300. A caller must
  // not expect to read the value it set.
  EXPECT_EQ(u.state().autoTimeIndex, 2);
  int v = 77;
  ASSERT_EQ(QuorvexGetAutoSwitchingTime(0, &v), 1);
  EXPECT_EQ(v, 300);
  // A nonzero value such as 5 is sent as 1.
  ASSERT_EQ(QuorvexSetAutoSwitchingActive(0, 5), 1);
  EXPECT_EQ(u.state().autoActive, 1);
  // 0x3F has six bits set, and the mask sent keeps the lower five, 0x1F.
  ASSERT_EQ(QuorvexSetAutoSwitchingPio(0, 0x3F), 1);
  ASSERT_EQ(QuorvexGetAutoSwitchingPio(0, &v), 1);
  EXPECT_EQ(v, 0x1F);
  // 15001 is refused with code 6, and the byte list below shows no trace of it.
  EXPECT_EQ(QuorvexSetAutoSwitchingTime(0, 15001), 0);
  EXPECT_EQ(code(), 6);
  EXPECT_EQ(u.received(Service::Data),
            (Bytes{0xF2, 0x02, 0xE2, 0xF1, 0x01, 0xF3, 0x1F, 0xE3}));
  const std::vector<std::string> lines = logLines();
  ASSERT_GE(lines.size(), 6u);
  // The setter runs through the serial send and receive exports, so their lines stand between its
  // call line and its result line. The unit's reply repeats the bytes sent, f2 02, and the result
  // line names the requested 250, not the 300 that reads back.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
            (std::vector<std::string>{"QuorvexSetAutoSwitchingTime", "QuorvexSendSerialData",
                                      "sendserial 2:f2020000... -> 0", "QuorvexReceiveSerialData",
                                      "recvserial 0 -> 2:f2020000...",
                                      "QuorvexSetAutoSwitchingTime:0:250"}));
}

// Two model 1 units differ in firmware type, and just the "_Q" one accepts automatic switching;
// the other is refused without a byte reaching it.
TEST_F(FeaturesE2eTest, AutomaticSwitchingNeedsGenerationQForModel1) {
  sim::Unit x = addUnit([](sim::UnitState& s) { s.model = 1; });
  sim::Unit q = addUnit([](sim::UnitState& s) {
    s.model = 1;
    s.firmType = "_Q";
  });
  startUnits();
  ASSERT_EQ(search(), 2);
  char ip[16] = {};
  QuorvexGetIpAddress(0, ip);
  // The search may list the units in either order, so the slot is found by comparing addresses.
  const int qSlot = q.ipText() == ip ? 0 : 1;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(QuorvexConnect(i), i);
  x.clearRecords();
  q.clearRecords();
  EXPECT_EQ(QuorvexSetAutoSwitchingActive(1 - qSlot, 1), 0);
  EXPECT_EQ(code(), 6);
  EXPECT_EQ(QuorvexSetAutoSwitchingActive(qSlot, 1), 1);
  EXPECT_EQ(x.received(Service::Data), Bytes{});
  EXPECT_EQ(q.received(Service::Data), (Bytes{0xF1, 0x01}));
}

TEST_F(FeaturesE2eTest, OlderPulseCountingOnAModel5Unit) {
  sim::Unit u = connectOne([](sim::UnitState& s) {
    s.model = 5;
    s.pulse.count16 = 12520;
  });
  // Switching on first reads the state with 0xE4 and sends 0xF4 0x01 if the mode is still off,
  // which is why the second call below adds a lone 0xE4.
  ASSERT_EQ(QuorvexPulseModeOn(0), 1);
  EXPECT_TRUE(u.state().pulse.modeOn);
  ASSERT_EQ(QuorvexPulseModeOn(0), 1) << "already on: the state read alone";
  int state = 77;
  ASSERT_EQ(QuorvexPulseModeGetState(0, &state), 1);
  EXPECT_EQ(state, 1);
  ASSERT_EQ(QuorvexPulseModeSetConfig(0, 4, 1, 2, 5), 1);
  // Channel 4, edge 1 and mode 2 share the byte 0x2D, while the detection value 5 follows as a
  // byte of its own.
  EXPECT_EQ(u.state().pulse.config, 0x2D);
  int ch = 77, edge = 77, mode = 77, detect = 77;
  ASSERT_EQ(QuorvexPulseModeGetConfig(0, &ch, &edge, &mode, &detect), 1);
  EXPECT_EQ((std::vector<int>{ch, edge, mode, detect}), (std::vector<int>{4, 1, 2, 5}));
  int count = 77;
  ASSERT_EQ(QuorvexPulseModeGetCount(0, &count), 1);
  EXPECT_EQ(count, 12520);
  u.modify([](sim::UnitState& s) { s.pulse.count16Overflow = true; });
  ASSERT_EQ(QuorvexPulseModeGetCount(0, &count), 1);
  // An overflowed counter is reported through the value, not the result: the call answers 1 and
  // the count is -1.
  EXPECT_EQ(count, -1);
  ASSERT_EQ(QuorvexPulseModeContinuesOn(0), 1);
  EXPECT_TRUE(u.state().pulse.continuousOn);
  ASSERT_EQ(QuorvexPulseModeOff(0), 1);
  EXPECT_FALSE(u.state().pulse.modeOn);
  // In call order: on (E4, F4 01), on again (E4), state (E4), set config (F6 2D 05), get config
  // (E6), two counts (F5 04 each), continuous (F7 01), and off, which reads the state first (E4,
  // F4 02).
  EXPECT_EQ(u.received(Service::Data),
            (Bytes{0xE4, 0xF4, 0x01, 0xE4, 0xE4, 0xF6, 0x2D, 0x05, 0xE6, 0xF5, 0x04, 0xF5, 0x04,
                   0xF7, 0x01, 0xE4, 0xF4, 0x02}));
  EXPECT_EQ(QuorvexPulseModeSetConfig2(0, 1, 4), 0) << "the newer set needs generation 3";
  EXPECT_EQ(code(), 6);
}

TEST_F(FeaturesE2eTest, NewerPulseCountingOnAGenerationQUnit) {
  sim::Unit u = connectOne([](sim::UnitState& s) {
    s.firmType = "_Q";
    s.model = 2;
    s.pulse.counts[1] = 3000000000u;
  });
  logAll();
  ASSERT_EQ(QuorvexPulseModeSetAlart(0, 2, 1, 1000000), 1);
  EXPECT_EQ(u.state().pulse.alertByte, 0x0A);
  EXPECT_EQ(u.state().pulse.alertValue, 1000000u);
  int ch = 77, alertMode = 77;
  unsigned value = 77;
  ASSERT_EQ(QuorvexPulseModeGetAlart(0, &ch, &alertMode, &value), 1);
  EXPECT_EQ((std::vector<unsigned>{unsigned(ch), unsigned(alertMode), value}),
            (std::vector<unsigned>{2, 1, 1000000}));
  int count = 77;
  ASSERT_EQ(QuorvexPulseModeGetCount2(0, 1, &count), 1);
  // 3000000000 does not fit a signed int, so the counter arrives as the same 32 bits in an int. A
  // caller has to cast it back to unsigned, and the log prints it as 3000000000 - 4294967296 =
  // -1294967296.
  EXPECT_EQ(static_cast<unsigned>(count), 3000000000u);
  ASSERT_EQ(QuorvexPulseModeSetConfigChannel(0, 3, 1, 0), 1);
  int enable = 77, edge = 77;
  ASSERT_EQ(QuorvexPulseModeGetConfigChannel(0, 3, &enable, &edge), 1);
  EXPECT_EQ((std::vector<int>{enable, edge}), (std::vector<int>{1, 0}));
  ASSERT_EQ(QuorvexPulseModeSetConfig2(0, 3, 20), 1);
  int mode = 77, detect = 77;
  ASSERT_EQ(QuorvexPulseModeGetConfig2(0, &mode, &detect), 1);
  EXPECT_EQ((std::vector<int>{mode, detect}), (std::vector<int>{3, 20}));
  // The alert value goes out in six digits of six bits, highest first: 3 * 262144 + 0x34 * 4096 +
  // 9 * 64 = 1000000. The bytes before it are the command 0xF9 and 0x0A, which joins channel 2 and
  // alert mode 1.
  EXPECT_EQ(u.received(Service::Data),
            (Bytes{0xF9, 0x0A, 0x00, 0x00, 0x03, 0x34, 0x09, 0x00, 0xE9, 0xE5, 0x01, 0xFB, 0x38,
                   0xEB, 0x03, 0xF8, 0x03, 0x14, 0xE8}));
  std::vector<std::string> results;
  for (const std::string& line : logLines()) {
    // Result lines are the ones with a colon after the export's name; call lines hold the bare
    // name, and the lines of the serial exports start differently.
    if (line.find("QuorvexPulseMode") == 0 && line.find(':') != std::string::npos) {
      results.push_back(line);
    }
  }
  EXPECT_EQ(results, (std::vector<std::string>{
                         "QuorvexPulseModeSetAlart:0:2:1:1000000",
                         "QuorvexPulseModeGetAlart:0:2:1:1000000",
                         "QuorvexPulseModeGetCount2:0:1:-1294967296",
                         "QuorvexPulseModeSetConfigChannel:0:3:ENALBE:UP",
                         "QuorvexPulseModeGetConfigChannel:0:3:ENABLE:UP",
                         "QuorvexPulseModeSetConfig2:0:3:20",
                         "QuorvexPulseModeGetConfig2:0:3:20",
                     }));
}

TEST_F(FeaturesE2eTest, AWrongEchoFailsTheWriterWith9) {
  sim::Unit u = connectOne([](sim::UnitState& s) {
    s.firmType = "_Q";
    s.model = 0;
  });
  // The writer compares the unit's reply with what it sent, so one altered byte is enough to fail
  // the call with code 9.
  u.inject(Service::Data, sim::Fault::corrupt(3).on(0xF9));
  logAll();
  EXPECT_EQ(QuorvexPulseModeSetAlart(0, 1, 0, 7), 0);
  EXPECT_EQ(logLines().back(), "setPICparameter2 chk error.");
  EXPECT_EQ(code(), 9);
  u.inject(Service::Data, sim::Fault::silence().on(0xE9));
  int ch = 77, alertMode = 77;
  unsigned value = 77;
  EXPECT_EQ(QuorvexPulseModeGetAlart(0, &ch, &alertMode, &value), 0);
  EXPECT_EQ(code(), 10060);
  // After a timeout the outputs keep the 77 they came with, so a caller can't take them for values
  // from the unit.
  EXPECT_EQ((std::vector<unsigned>{unsigned(ch), unsigned(alertMode), value}),
            (std::vector<unsigned>{77, 77, 77}));
}

}  // namespace
}  // namespace qvx::test
