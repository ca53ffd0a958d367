// Writes through the engine against simulated units: what a write answers,
// and what the image and its events show after it.
#include <gtest/gtest.h>

#include <random>

#include "engine/engine.h"
#include "engine_fixture.h"
#include "gateway_fixture.h"

namespace {

using gwtest::EngineTest;
using gwtest::SimUnits;
using gwtest::waitFor;
using std::chrono::milliseconds;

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
