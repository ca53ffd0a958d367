// Writes through the engine against simulated units: what a write answers,
// and what the image and its events show after it.
#include <gtest/gtest.h>

#include <random>

#include "engine/engine.h"
#include "engine_fixture.h"
#include "gateway_fixture.h"
#include "model/error_text.h"

namespace gw {
inline void PrintTo(Param p, std::ostream* os) { *os << paramName(p); }
}  // namespace gw

namespace {

using gw::Param;
using gwtest::EngineTest;
using gwtest::SimUnits;
using gwtest::waitFor;
using std::chrono::milliseconds;
using Values = std::vector<std::pair<gw::Param, int>>;

struct WriteRace {
  const char* name;
  bool timedLine;  // the unit's serial line takes its time (reads of several ms)
  bool masked;     // SetOutputs with a mask, else SetOutput of one channel
  int writes;
};

void PrintTo(const WriteRace& c, std::ostream* os) { *os << c.name; }

class OutputWrites : public EngineTest, public ::testing::WithParamInterface<WriteRace> {};

// Writes follow each other while the unit is read every period, so that many
// of them run between the exchanges of a read cycle. Once a write is
// answered, its answer, the image and every event after it show the unit's
// real outputs, never those the read cycle had read before the write.
TEST_P(OutputWrites, AConfirmedWriteIsNeverUndoneByAnOlderRead) {
  const WriteRace& c = GetParam();
  SimUnits sim("127.0.0.170", {0});
  sim.unit(0).modify([&](qvx::sim::UnitState& s) { s.lineTiming = c.timedLine; });
  ASSERT_TRUE(sim.start()) << sim.error();
  startEngine(sim.config());
  ASSERT_TRUE(allOnline(1));
  const std::uint32_t id = image_.byName("unit1")->id;
  std::mt19937 rng(7);
  int staleEvents = 0, staleAnswers = 0, staleImages = 0;
  for (int k = 0; k < c.writes; ++k) {
    const std::uint32_t before = sim.unit(0).outputs();
    std::uint32_t expect;
    gw::Command command;
    if (c.masked) {
      std::uint32_t mask = (rng() & 0x1Fu) | (1u << (k % 5));
      std::uint32_t bits = (before ^ mask) & mask;  // every masked output flips
      command = gw::Command::setOutputs(bits, mask);
      expect = (before & ~mask) | bits;
    } else {
      int channel = k % 5;
      bool on = ((before >> channel) & 1u) == 0;
      command = gw::Command::setOutput(channel, on);
      expect = on ? before | (1u << channel) : before & ~(1u << channel);
    }
    gw::Result r = engine_.submit(id, command).get();
    ASSERT_TRUE(r.ok()) << r.text;
    const std::size_t answered = events_.events().size();
    ASSERT_EQ(sim.unit(0).outputs(), expect) << "write " << k;
    if (r.outputs != expect) staleAnswers++;
    // Now and a while later (a read 50 ms after the answer is where the old
    // value came back).
    if (image_.byName("unit1")->outputs != expect) staleImages++;
    std::this_thread::sleep_for(milliseconds(k % 10 == 0 ? 60 : static_cast<int>(rng() % 20)));
    if (image_.byName("unit1")->outputs != expect) staleImages++;
    std::vector<gw::Event> events = events_.events();
    for (std::size_t i = answered; i < events.size(); ++i) {
      const gw::Event& e = events[i];
      if (e.kind == gw::Event::Kind::UnitChanged && e.unit->outputs != expect) staleEvents++;
    }
  }
  EXPECT_EQ(staleAnswers, 0) << "answers that listed other outputs than the unit's";
  EXPECT_EQ(staleImages, 0) << "reads of the image that showed older outputs";
  EXPECT_EQ(staleEvents, 0) << "events after an answer that showed older outputs";
}

const WriteRace kWriteRaces[] = {
    {"SingleUntimed", false, false, 300},
    {"SingleTimed", true, false, 120},
    {"MaskedUntimed", false, true, 300},
    {"MaskedTimed", true, true, 120},
};
INSTANTIATE_TEST_SUITE_P(Table, OutputWrites, ::testing::ValuesIn(kWriteRaces),
                         [](const ::testing::TestParamInfo<WriteRace>& i) { return i.param.name; });

// A parameter write answers what the unit holds after it, read back, and a
// later read gives the same. disconnection_time and notice_time share one
// register that the library writes whole.
TEST_F(EngineTest, AParameterWriteAnswersWhatTheUnitHoldsAfterIt) {
  SimUnits sim("127.0.0.210", {0, 4});  // model 4 switches outputs automatically
  ASSERT_TRUE(sim.start()) << sim.error();
  startEngine(sim.config());
  ASSERT_TRUE(allOnline(2));
  const std::uint32_t ids[] = {image_.byName("unit1")->id, image_.byName("unit2")->id};
  struct Case {
    const char* what;
    int unit;
    Values write;
    Values held;  // the answer: what was asked, then a register partner it set
  };
  const Case cases[] = {
      {"a disconnection time leaves notice time 0", 0, {{Param::DisconnectionTime, 10}},
       {{Param::DisconnectionTime, 10}, {Param::NoticeTime, 0}}},
      {"a notice time leaves disconnection time 15", 0, {{Param::NoticeTime, 3}},
       {{Param::NoticeTime, 3}, {Param::DisconnectionTime, 15}}},
      {"a pair with notice time 0", 0, {{Param::DisconnectionTime, 7}, {Param::NoticeTime, 0}},
       {{Param::DisconnectionTime, 7}, {Param::NoticeTime, 0}}},
      {"a pair with disconnection time 15", 0,
       {{Param::DisconnectionTime, 15}, {Param::NoticeTime, 2}},
       {{Param::DisconnectionTime, 15}, {Param::NoticeTime, 2}}},
      {"registers of their own", 0, {{Param::ResendWaitTime, 7}, {Param::InputDetectTime, 12}},
       {{Param::ResendWaitTime, 7}, {Param::InputDetectTime, 12}}},
      {"pulse counting on", 0, {{Param::PulseMode, 1}}, {{Param::PulseMode, 1}}},
      {"a switching time rounds up to the unit's table", 1, {{Param::AutoSwitchingTime, 250}},
       {{Param::AutoSwitchingTime, 300}}},
      {"the shortest switching time", 1, {{Param::AutoSwitchingTime, 0}},
       {{Param::AutoSwitchingTime, 100}}},
      {"switching on, for outputs 0, 1 and 4", 1,
       {{Param::AutoSwitchingActive, 1}, {Param::AutoSwitchingOutputs, 0x13}},
       {{Param::AutoSwitchingActive, 1}, {Param::AutoSwitchingOutputs, 0x13}}},
  };
  for (const Case& c : cases) {
    gw::Result r = engine_.submit(ids[c.unit], gw::Command::setParams(c.write)).get();
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.text;
    EXPECT_EQ(r.params, c.held) << c.what;
    std::vector<Param> which;
    for (const auto& [p, v] : c.held) which.push_back(p);
    gw::Result later = engine_.submit(ids[c.unit], gw::Command::getParams(which)).get();
    ASSERT_TRUE(later.ok()) << c.what << ": " << later.text;
    EXPECT_EQ(later.params, r.params) << c.what;
  }
  EXPECT_EQ(sim.unit(0).state().registers[0], 0x2F);  // 15 with notice time 2

  // A pair that no write leaves is no refusal while the unit holds it
  // already (as it may from the factory): nothing is written.
  sim.unit(0).modify([](qvx::sim::UnitState& s) { s.registers[0] = 0x3A; });
  gw::Result r = engine_.submit(ids[0], gw::Command::setParams({{Param::DisconnectionTime, 10},
                                                                {Param::NoticeTime, 3}}))
                     .get();
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(r.params, (Values{{Param::DisconnectionTime, 10}, {Param::NoticeTime, 3}}));
  EXPECT_EQ(sim.unit(0).state().registers[0], 0x3A);
}

// A write refused before anything is sent leaves the unit online on the
// connection it had, changes nothing on it, and says why in words.
TEST_F(EngineTest, ARefusedWriteLeavesTheUnitConnectedAndUnchanged) {
  SimUnits sim("127.0.0.215", {0, 4});
  ASSERT_TRUE(sim.start()) << sim.error();
  startEngine(sim.config());
  ASSERT_TRUE(allOnline(2));
  const std::uint32_t ids[] = {image_.byName("unit1")->id, image_.byName("unit2")->id};
  gw::SerialParams unknownRate;
  unknownRate.baudRate = 1234;
  struct Case {
    const char* what;
    int unit;
    gw::Command command;
    const char* says;
  };
  const Case cases[] = {
      {"a baud rate the module does not know", 0, gw::Command::setSerial(unknownRate),
       "baud rate 1234"},
      {"a disconnection time above 15", 0, gw::Command::setParams({{Param::DisconnectionTime, 16}}),
       "disconnection_time takes 0..15, not 16"},
      {"a notice time above 4", 0, gw::Command::setParams({{Param::NoticeTime, 5}}),
       "notice_time takes 0..4"},
      {"a resend wait of 0", 0, gw::Command::setParams({{Param::ResendWaitTime, 0}}),
       "resend_wait_time takes 1..15"},
      {"a detect time below 4", 0, gw::Command::setParams({{Param::InputDetectTime, 3}}),
       "input_detect_time takes 4..20"},
      {"a valid value beside one out of range", 0,
       gw::Command::setParams({{Param::ResendWaitTime, 9}, {Param::InputDetectTime, 21}}),
       "input_detect_time takes 4..20, not 21"},
      {"a pair no write leaves", 0,
       gw::Command::setParams({{Param::DisconnectionTime, 9}, {Param::NoticeTime, 2}}),
       "share one register"},
      {"a switching time above 15000", 1, gw::Command::setParams({{Param::AutoSwitchingTime, 15001}}),
       "auto_switching_time takes 0..15000"},
      {"an output mask above 31", 1, gw::Command::setParams({{Param::AutoSwitchingOutputs, 32}}),
       "auto_switching_outputs takes 0..31"},
  };
  const qvx::sim::UnitState before[] = {sim.unit(0).state(), sim.unit(1).state()};
  for (const Case& c : cases) {
    const int connections = sim.unit(c.unit).connections(qvx::sim::Service::Data);
    gw::Result r = engine_.submit(ids[c.unit], c.command).get();
    EXPECT_EQ(r.status, gw::Status::Refused) << c.what;
    EXPECT_EQ(r.code, gw::kErrorRefused) << c.what;
    EXPECT_NE(r.text.find(c.says), std::string::npos) << c.what << ": " << r.text;
    EXPECT_EQ(gw::englishText(r.code), "the unit does not take this value; nothing was sent");
    // Two more read cycles: a dropped connection would have been made again.
    std::uint64_t sweeps = image_.scanStats().sweeps;
    ASSERT_TRUE(waitFor([&] { return image_.scanStats().sweeps >= sweeps + 4; }, 2000));
    gw::UnitView u = image_.unit(ids[c.unit]);
    EXPECT_EQ(u->state, gw::UnitState::Online) << c.what;
    EXPECT_EQ(u->connects, 1u) << c.what;
    EXPECT_EQ(sim.unit(c.unit).connections(qvx::sim::Service::Data), connections) << c.what;
  }
  for (int i = 0; i < 2; ++i) {
    const qvx::sim::UnitState now = sim.unit(i).state();
    EXPECT_EQ(std::vector<std::uint8_t>(now.registers, now.registers + 5),
              std::vector<std::uint8_t>(before[i].registers, before[i].registers + 5));
    EXPECT_EQ(now.autoTimeIndex, before[i].autoTimeIndex);
    EXPECT_EQ(now.autoMask, before[i].autoMask);
    EXPECT_EQ(now.setupWrites, 0);
  }
}

// A restart and a serial write close the unit's connection inside the
// library; the unit connects again, and its log says so without a warning.
TEST_F(EngineTest, ARestartOrASerialWriteReconnectsWithoutAWarning) {
  gwtest::LogLines log;
  SimUnits sim("127.0.0.220", {0});
  ASSERT_TRUE(sim.start()) << sim.error();
  startEngine(sim.config());
  ASSERT_TRUE(allOnline(1));
  const std::uint32_t id = image_.byName("unit1")->id;
  gw::Result r = engine_.submit(id, gw::Command::reset()).get();
  ASSERT_TRUE(r.ok()) << r.text;
  ASSERT_TRUE(waitFor([&] { return image_.unit(id)->connects == 2 && image_.unit(id)->online(); },
                      3000));
  gw::Result serial = engine_.submit(id, gw::Command::getSerial()).get();
  ASSERT_TRUE(serial.ok()) << serial.text;
  gw::SerialParams sp = serial.serial;
  sp.baudRate = 19200;
  r = engine_.submit(id, gw::Command::setSerial(sp)).get();
  ASSERT_TRUE(r.ok()) << r.text;
  ASSERT_TRUE(waitFor([&] { return image_.unit(id)->connects == 3 && image_.unit(id)->online(); },
                      3000));
  EXPECT_EQ(sim.unit(0).state().restarts, 1);
  EXPECT_EQ(sim.unit(0).state().setupWrites, 1);
  EXPECT_TRUE(log.with({"QuorvexClose"}).empty()) << log.with({"QuorvexClose"})[0];
  EXPECT_TRUE(log.with({" warn "}).empty()) << log.with({" warn "})[0];
}

}  // namespace
