// The scan engine against simulated units: the image it fills, failures and
// reconnects, commands on the unit's queue, reloads, searches and the stop.
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "engine/engine.h"
#include "engine_fixture.h"
#include "gateway_fixture.h"
#include "model/error_text.h"
#include "port/counters.h"
#include "test_support.h"

namespace {

using gwtest::EngineTest;
using gwtest::SimUnits;
using gwtest::waitFor;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST_F(EngineTest, TheImageHoldsWhatTheUnitsReport) {
  SimUnits sim("127.0.0.110", {0, 4, 5});
  sim.unit(0).modify([](qvx::sim::UnitState& s) {
    s.inputs = 0x1D;   // lines 0, 2, 3, 4: model 0 has inputs 0..2
    s.outputs = 0x09;
    s.pulse.count16 = 1234;
  });
  sim.unit(2).setInputs(0x1F);  // model 5: five inputs, no outputs
  ASSERT_TRUE(sim.start()) << sim.error();
  startEngine(sim.config());
  ASSERT_TRUE(allOnline(3));

  gw::UnitView u = image_.byName("unit1");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->online());
  EXPECT_EQ(u->inputs, 0x05u);
  EXPECT_EQ(u->outputs, 0x09u);
  EXPECT_EQ(u->pulseCount, 1234u);
  EXPECT_EQ(u->model, 0);
  EXPECT_EQ(u->ip, "127.0.0.110");
  EXPECT_EQ(u->macHex(), "02515600006e");
  EXPECT_EQ(u->firmwareVersion, 610);
  EXPECT_EQ(u->firmwareType, "X6");
  EXPECT_EQ(u->errorCode, 0);
  EXPECT_EQ(u->caps.inputs, 3);
  EXPECT_EQ(u->caps.outputs, 5);
  EXPECT_TRUE(u->caps.pulseCount);
  EXPECT_EQ(u->caps.channelCounts, 0);
  EXPECT_GE(u->ageMs(), 0);
  EXPECT_EQ(u->lastReadIso().size(), 24u);
  EXPECT_GT(u->exchanges, 0u);

  gw::UnitView pump = image_.byModbusUnit(2);
  ASSERT_TRUE(pump);
  EXPECT_EQ(pump->name, "unit2");
  EXPECT_TRUE(pump->caps.has(gw::Param::AutoSwitchingTime));
  EXPECT_FALSE(pump->caps.pulseCount);
  EXPECT_EQ(image_.first()->name, "unit1");
  // 0 and 255 are no unit's modbus_unit (the Modbus side maps them to the
  // first unit).
  EXPECT_FALSE(image_.byModbusUnit(0));
  EXPECT_FALSE(image_.byModbusUnit(255));
  EXPECT_FALSE(image_.byModbusUnit(9));
  EXPECT_EQ(image_.byName("unit3")->inputs, 0x1Fu);
  EXPECT_EQ(image_.byName("unit3")->caps.outputs, 0);

  // An input change is in the image and announced within a period or two.
  std::uint64_t before = image_.byName("unit1")->version;
  int changedBefore = events_.count(gw::Event::Kind::UnitChanged, "unit1");
  sim.unit(0).setInputs(0x02);
  auto start = Clock::now();
  ASSERT_TRUE(waitFor([&] { return image_.byName("unit1")->inputs == 0x02u; }, 1000));
  EXPECT_LT(Clock::now() - start, milliseconds(500));
  EXPECT_GT(image_.byName("unit1")->version, before);
  // The event reaches subscribers just after the image holds the change.
  EXPECT_TRUE(waitFor(
      [&] { return events_.count(gw::Event::Kind::UnitChanged, "unit1") > changedBefore; }, 1000));
  // A sweep without changes makes no new version.
  std::uint64_t settled = image_.byName("unit1")->version;
  std::uint64_t sweeps = image_.scanStats().sweeps;
  ASSERT_TRUE(waitFor([&] { return image_.scanStats().sweeps >= sweeps + 3; }, 2000));
  EXPECT_EQ(image_.byName("unit1")->version, settled);
  EXPECT_EQ(image_.scanStats().online, 3);
}

TEST_F(EngineTest, NewerGenerationReportsEveryChannelCount) {
  SimUnits sim("127.0.0.115", {0}, "_Q");
  sim.unit(0).modify([](qvx::sim::UnitState& s) {
    for (int ch = 0; ch < 5; ++ch) s.pulse.counts[ch] = 100000u * (ch + 1) + 7;
    s.pulse.count16 = 77;
  });
  ASSERT_TRUE(sim.start()) << sim.error();
  startEngine(sim.config());
  ASSERT_TRUE(allOnline(1));
  gw::UnitView u = image_.byName("unit1");
  EXPECT_EQ(u->generation, 3);
  EXPECT_EQ(u->caps.channelCounts, 5);
  for (int ch = 0; ch < 5; ++ch) EXPECT_EQ(u->channelCounts[ch], 100000u * (ch + 1) + 7);
  EXPECT_EQ(u->pulseCount, 77u);
}

TEST_F(EngineTest, ASilentUnitGoesOfflineAndComesBackWithItsOutputsReadBack) {
  SimUnits sim("127.0.0.120", {0, 0});
  ASSERT_TRUE(sim.start()) << sim.error();
  gw::Config c = sim.config();
  startEngine(c);
  ASSERT_TRUE(allOnline(2));

  sim.unit(0).inject(qvx::sim::Service::Data, qvx::sim::Fault::silence().always());
  auto silentAt = Clock::now();
  ASSERT_TRUE(waitFor([&] { return !image_.byName("unit1")->connected; }, 2000));
  // One period and one timeout, with room for a loaded machine.
  EXPECT_LT(Clock::now() - silentAt, milliseconds(c.scan.periodMs + c.scan.timeoutMs + 300));
  gw::UnitView off = image_.byName("unit1");
  EXPECT_EQ(off->state, gw::UnitState::Offline);
  EXPECT_EQ(off->errorCode, 10060);
  EXPECT_FALSE(off->errorText.empty());
  EXPECT_FALSE(off->errorCall.empty());
  EXPECT_EQ(off->failuresByCode.at(10060), 1u);
  EXPECT_EQ(events_.count(gw::Event::Kind::UnitOffline, "unit1"), 1);

  // The other unit goes on being read every period.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(milliseconds(c.scan.periodMs));
    EXPECT_LT(image_.byName("unit2")->ageMs(), 3 * c.scan.periodMs);
  }

  // While it is away its outputs change; it comes back with them.
  sim.unit(0).clearFaults();
  sim.unit(0).modify([](qvx::sim::UnitState& s) { s.outputs = 0x16; });
  ASSERT_TRUE(waitFor([&] { return gwtest::isOnline(image_, "unit1"); }, 3000));
  ASSERT_TRUE(waitFor([&] { return image_.byName("unit1")->outputs == 0x16u; }, 1000));
  EXPECT_EQ(image_.byName("unit1")->errorCode, 0);
  EXPECT_GE(image_.byName("unit1")->connects, 2u);
  EXPECT_EQ(events_.count(gw::Event::Kind::UnitOnline, "unit1"), 2);
  EXPECT_EQ(sim.unit(0).outputs(), 0x16);  // read back, not written
}

// Between the connect and its first read a unit holds the values from
// before it went away: it is connecting then (connected, its commands
// served), and online with the values read after the connect.
TEST_F(EngineTest, AfterAReconnectAUnitIsOnlineOnlyOnceItHasBeenReadAgain) {
  SimUnits sim("127.0.0.205", {0});
  sim.unit(0).modify([](qvx::sim::UnitState& s) {
    s.lineTiming = true;  // a read cycle of some 25 ms
    s.inputs = 0x01;
  });
  ASSERT_TRUE(sim.start()) << sim.error();
  startEngine(sim.config());
  ASSERT_TRUE(allOnline(1));
  ASSERT_EQ(image_.byName("unit1")->inputs, 0x01u);
  sim.unit(0).setOnline(false);
  ASSERT_TRUE(waitFor([&] { return !image_.byName("unit1")->connected; }, 2000));
  const std::size_t away = events_.events().size();
  sim.unit(0).setInputs(0x06);
  sim.unit(0).setOnline(true);
  ASSERT_TRUE(waitFor([&] { return gwtest::isOnline(image_, "unit1"); }, 3000));
  EXPECT_EQ(image_.byName("unit1")->inputs, 0x06u);
  int connectedBeforeRead = 0, onlineWithOldValues = 0, cameOnline = 0;
  std::vector<gw::Event> events = events_.events();
  for (std::size_t i = away; i < events.size(); ++i) {
    const gw::UnitSnapshot& u = *events[i].unit;
    if (events[i].kind == gw::Event::Kind::UnitOnline) {
      cameOnline++;
      EXPECT_EQ(u.inputs, 0x06u);
      EXPECT_TRUE(u.online());
    }
    if (events[i].kind != gw::Event::Kind::UnitChanged) continue;
    if (u.state == gw::UnitState::Connecting && u.connected) connectedBeforeRead++;
    if (u.online() && u.inputs != 0x06u) onlineWithOldValues++;
  }
  EXPECT_EQ(onlineWithOldValues, 0) << "versions served as online with the inputs from before";
  EXPECT_GE(connectedBeforeRead, 1) << "no connecting version between the connect and its read";
  EXPECT_EQ(cameOnline, 1);
}

TEST_F(EngineTest, EachUnitKeepsItsOwnErrorWhileThreadsShareTheWork) {
  SimUnits sim("127.0.0.180", {0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(sim.start()) << sim.error();
  gw::Config c = sim.config();
  c.scan.failuresOffline = 1;
  startEngine(c);
  ASSERT_TRUE(allOnline(8));
  // Even units fall silent; odd units answer their first output read wrongly.
  for (int i = 0; i < 8; i += 2) {
    sim.unit(i).inject(qvx::sim::Service::Data, qvx::sim::Fault::silence().always());
  }
  for (int i = 1; i < 8; i += 2) {
    sim.unit(i).inject(qvx::sim::Service::Data, qvx::sim::Fault::corrupt(0, 0xFF).on(0xE0));
  }
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& u : image_.units()) {
          if (u->errorCode == 0 && u->failures == 0) return false;
        }
        return true;
      },
      3000));
  for (int i = 0; i < 8; ++i) {
    gw::UnitView u = image_.byName("unit" + std::to_string(i + 1));
    if (i % 2 == 0) {
      EXPECT_EQ(u->failuresByCode.count(10060), 1u) << u->name;
      EXPECT_EQ(u->failuresByCode.count(9), 0u) << u->name;
    } else {
      EXPECT_EQ(u->failuresByCode.count(9), 1u) << u->name;
      EXPECT_EQ(u->failuresByCode.count(10060), 0u) << u->name;
    }
  }
}

TEST_F(EngineTest, AnAbsentUnitIsRetriedWithAGrowingBackoff) {
  gwtest::LogLines log;
  SimUnits sim("127.0.0.125", {0});
  ASSERT_TRUE(sim.start()) << sim.error();
  gw::Config c = sim.config();
  c.units.push_back(gwtest::hostUnit("127.0.0.126", "absent", 2));  // nothing answers there
  startEngine(c);
  ASSERT_TRUE(waitFor([&] { return gwtest::isOnline(image_, "unit1"); }, 2000));
  ASSERT_TRUE(waitFor([&] { return image_.byName("absent")->state == gw::UnitState::Offline; }, 2000));
  gw::UnitView a = image_.byName("absent");
  EXPECT_NE(a->errorCode, 0);
  EXPECT_FALSE(a->online());
  // Attempts at 0, 100, 300, 700 ms (back-off 100, 200, 400, 400...).
  std::this_thread::sleep_for(milliseconds(1000));
  std::uint64_t tries = image_.byName("absent")->exchanges;
  EXPECT_GE(tries, 3u);
  EXPECT_LE(tries, 6u);
  // Its one warning gives the library's error in English beside the
  // library's own text.
  std::vector<std::string> lines = log.with({"absent", " warn ", "not connected"});
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected = "QuorvexConnectDirect failed: error " + std::to_string(a->errorCode) +
                               " (" + gw::englishText(a->errorCode) + " / " + a->errorText + ")";
  EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
}

TEST_F(EngineTest, CommandsRunOnTheUnitsQueue) {
  SimUnits sim("127.0.0.130", {0, 4});
  ASSERT_TRUE(sim.start()) << sim.error();
  startEngine(sim.config());
  ASSERT_TRUE(allOnline(2));
  std::uint32_t id = image_.byName("unit1")->id;
  std::uint32_t pump = image_.byName("unit2")->id;

  gw::Result r = engine_.submit(id, gw::Command::setOutput(2, true)).get();
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(sim.unit(0).outputs(), 0x04);
  EXPECT_EQ(r.outputs, 0x04u);
  EXPECT_EQ(image_.byName("unit1")->outputs, 0x04u);

  r = engine_.submit(id, gw::Command::setOutputs(0x01, 0x03)).get();  // 0 on, 1 off, 2 kept
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(sim.unit(0).outputs(), 0x05);
  r = engine_.submit(id, gw::Command::setOutputs(0x1A)).get();
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(sim.unit(0).outputs(), 0x1A);

  struct Case {
    const char* what;
    std::uint32_t unit;
    gw::Command command;
    gw::Status status;
    int code;
  };
  const Case cases[] = {
      {"output the model lacks", id, gw::Command::setOutput(5, true), gw::Status::Unsupported, 0},
      {"outputs the model lacks", id, gw::Command::setOutputs(0x20), gw::Status::Unsupported, 0},
      {"value the unit does not take", id,
       gw::Command::setParams({{gw::Param::DisconnectionTime, 99}}), gw::Status::Refused,
       gw::kErrorRefused},
      {"parameter the model lacks", pump,
       gw::Command::getParams({gw::Param::DisconnectionTime}), gw::Status::Unsupported, 0},
      {"pulse counting the model lacks", pump, gw::Command::pulse(true), gw::Status::Unsupported, 0},
      {"no such unit", 9999, gw::Command::setOutput(0, true), gw::Status::NoUnit, 0},
  };
  for (const Case& c : cases) {
    gw::Result x = engine_.submit(c.unit, c.command).get();
    EXPECT_EQ(x.status, c.status) << c.what << ": " << x.text;
    EXPECT_EQ(x.code, c.code) << c.what;
    EXPECT_FALSE(x.text.empty()) << c.what;
  }
  EXPECT_EQ(sim.unit(0).outputs(), 0x1A);  // nothing of the refused ones arrived

  r = engine_.submit(id, gw::Command::setParams({{gw::Param::NoticeTime, 3},
                                                 {gw::Param::InputDetectTime, 12}}))
          .get();
  ASSERT_TRUE(r.ok()) << r.text;
  r = engine_.submit(id, gw::Command::getParams({gw::Param::NoticeTime, gw::Param::InputDetectTime,
                                                 gw::Param::PulseMode}))
          .get();
  ASSERT_TRUE(r.ok()) << r.text;
  ASSERT_EQ(r.params.size(), 3u);
  EXPECT_EQ(r.params[0].second, 3);
  EXPECT_EQ(r.params[1].second, 12);
  EXPECT_EQ(r.params[2].second, 0);
  ASSERT_TRUE(engine_.submit(id, gw::Command::pulse(true)).get().ok());
  EXPECT_TRUE(sim.unit(0).state().pulse.modeOn);
  r = engine_.submit(pump, gw::Command::setParams({{gw::Param::AutoSwitchingTime, 2000},
                                                   {gw::Param::AutoSwitchingOutputs, 0x03}}))
          .get();
  ASSERT_TRUE(r.ok()) << r.text;
  r = engine_.submit(pump, gw::Command::getParams({gw::Param::AutoSwitchingTime})).get();
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(r.params[0].second, 2000);
  r = engine_.submit(id, gw::Command::getSerial()).get();
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(r.serial.baudRate, 9600);
  EXPECT_EQ(r.serial.port, 10001);
}

TEST_F(EngineTest, AWriteToAnOfflineUnitFailsAtOnce) {
  SimUnits sim("127.0.0.135", {0});
  ASSERT_TRUE(sim.start()) << sim.error();
  startEngine(sim.config());
  ASSERT_TRUE(allOnline(1));
  sim.unit(0).setOnline(false);
  ASSERT_TRUE(waitFor([&] { return !image_.byName("unit1")->connected; }, 2000));
  auto t0 = Clock::now();
  gw::Result r = engine_.submit(image_.byName("unit1")->id, gw::Command::setOutput(0, true)).get();
  EXPECT_LT(Clock::now() - t0, milliseconds(20));
  EXPECT_EQ(r.status, gw::Status::Offline);
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.text.find("offline"), std::string::npos) << r.text;
}

TEST_F(EngineTest, AWriteDoesNotWaitForASweep) {
  SimUnits sim("127.0.0.140", {0});
  ASSERT_TRUE(sim.start()) << sim.error();
  gw::Config c = sim.config();
  c.scan.periodMs = 2000;  // a write must not wait for the next sweep
  startEngine(c);
  ASSERT_TRUE(allOnline(1));
  std::uint32_t id = image_.byName("unit1")->id;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    ASSERT_TRUE(engine_.submit(id, gw::Command::setOutput(1, i % 2 == 0)).get().ok());
    EXPECT_LT(Clock::now() - t0, milliseconds(200));
  }
}

TEST_F(EngineTest, FirmwareUploadReportsProgressToTheEnd) {
  SimUnits sim("127.0.0.145", {0});
  ASSERT_TRUE(sim.start()) << sim.error();
  startEngine(sim.config());
  ASSERT_TRUE(allOnline(1));
  std::vector<std::uint8_t> data(64);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 3);
  std::string hex = qvx::test::intelHexRecord(0, {data.begin(), data.begin() + 32}) +
                    qvx::test::intelHexRecord(32, {data.begin() + 32, data.end()}) +
                    qvx::test::intelHexRecord(0, {}, 1);
  std::promise<gw::Result> done;
  std::uint64_t job = engine_.submit(image_.byName("unit1")->id, gw::Command::firmware(hex), {},
                                     [&](const gw::Result& r) { done.set_value(r); });
  ASSERT_NE(job, 0u);
  gw::Result r = done.get_future().get();
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(r.job, job);
  std::optional<gw::JobInfo> j = image_.job(job);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->state, gw::JobInfo::State::Done);
  EXPECT_EQ(j->done, 32);
  EXPECT_EQ(j->total, 32);
  EXPECT_GE(events_.count(gw::Event::Kind::JobProgress), 2);
  EXPECT_EQ(events_.count(gw::Event::Kind::JobFinished), 1);
  qvx::sim::Bytes loaded;
  for (const auto& session : sim.unit(0).loaderSessions()) {
    EXPECT_TRUE(session.completed);
    loaded.insert(loaded.end(), session.image.begin(), session.image.end());
  }
  EXPECT_EQ(loaded, qvx::sim::Bytes(data.begin(), data.end()));
  // The scan goes on after the upload.
  std::uint64_t sweeps = image_.scanStats().sweeps;
  EXPECT_TRUE(waitFor([&] { return image_.scanStats().sweeps > sweeps; }, 1000));
}

TEST_F(EngineTest, ReloadAddsAndRemovesUnitsWithoutDroppingTheOthers) {
  SimUnits sim("127.0.0.150", {0, 0, 0});
  ASSERT_TRUE(sim.start()) << sim.error();
  gw::Config c = sim.config();
  gw::UnitConfig third = c.units[2];
  c.units.pop_back();
  startEngine(c);
  ASSERT_TRUE(allOnline(2));
  int firstConnections = sim.unit(0).connections(qvx::sim::Service::Data);

  gw::Config next = c;
  next.units.erase(next.units.begin() + 1);  // unit2 leaves
  third.position = 2;
  third.modbusUnit = 2;
  next.units.push_back(third);               // unit3 comes
  next.units[0].name = "renamed";
  next.scan.periodMs = 30;
  engine_.apply(next);

  ASSERT_TRUE(waitFor([&] { return gwtest::isOnline(image_, "unit3"); }, 3000));
  EXPECT_FALSE(image_.byName("unit2"));
  EXPECT_TRUE(waitFor([&] { return sim.unit(1).openConnections(qvx::sim::Service::Data) == 0; }, 1000));
  gw::UnitView first = image_.byName("renamed");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->online());
  EXPECT_EQ(first->connects, 1u);
  EXPECT_EQ(sim.unit(0).connections(qvx::sim::Service::Data), firstConnections);
  EXPECT_EQ(image_.byModbusUnit(2)->name, "unit3");
  EXPECT_EQ(events_.count(gw::Event::Kind::UnitRemoved, "unit2"), 1);
  EXPECT_EQ(events_.count(gw::Event::Kind::UnitAdded, "unit3"), 1);
  EXPECT_EQ(image_.units().size(), 2u);
}

TEST_F(EngineTest, StopClosesEveryUnitQuickly) {
  SimUnits sim("127.0.0.155", {0, 0, 4});
  ASSERT_TRUE(sim.start()) << sim.error();
  startEngine(sim.config());
  ASSERT_TRUE(allOnline(3));
  sim.unit(2).inject(qvx::sim::Service::Data, qvx::sim::Fault::delay(150).always());
  auto t0 = Clock::now();
  EXPECT_TRUE(engine_.stop());
  EXPECT_LT(Clock::now() - t0, milliseconds(2000));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(waitFor([&] { return sim.unit(i).openConnections(qvx::sim::Service::Data) == 0; },
                        1000))
        << i;
  }
  gw::Result r = engine_.submit(1, gw::Command::setOutput(0, true)).get();
  EXPECT_EQ(r.status, gw::Status::Busy);
}

TEST_F(EngineTest, ASearchPausesTheScanAndFindsUnitsByMac) {
  QVX_REQUIRE_PRIVATE_NAMESPACE();
  qvx::sim::Network net("127.0.0.160");
  qvx::sim::UnitState s;
  s.model = 0;
  qvx::sim::Unit a = net.addUnit(s);
  qvx::sim::Unit b = net.addUnit(s);
  ASSERT_TRUE(net.start()) << net.error();
  gw::Config c;
  c.scan = gwtest::fastScan();
  c.scan.searchWaitMs = 200;
  gw::UnitConfig byMac;
  byMac.way = gw::UnitWay::Mac;
  std::uint8_t mac[6] = {0x02, 0x51, 0x56, 0x00, 0x00, 0xa1};  // 127.0.0.161
  std::memcpy(byMac.mac, mac, 6);
  byMac.position = 1;
  byMac.modbusUnit = 1;
  c.units.push_back(byMac);
  c.units.push_back(gwtest::hostUnit(a.ipText(), "direct", 2));
  startEngine(c);
  ASSERT_TRUE(allOnline(2));
  EXPECT_EQ(image_.byModbusUnit(1)->ip, b.ipText());
  EXPECT_EQ(image_.byModbusUnit(1)->name, "0251560000a1");  // no name: its MAC
  EXPECT_EQ(events_.count(gw::Event::Kind::SearchFinished), 1);

  gw::Result r = engine_.search().get();
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(r.found.size(), 2u);
  EXPECT_EQ(events_.count(gw::Event::Kind::SearchStarted), 2);
  ASSERT_TRUE(allOnline(2));
  EXPECT_EQ(image_.byName("direct")->connects, 2u);
}

}  // namespace

namespace {

TEST(GatewayCounters, KeepOneValuePerNameAndLabels) {
  gw::Counters counters;
  auto& a = counters.get("quorvex_modbus_requests_total", "function=\"3\"", "requests");
  auto& b = counters.get("quorvex_modbus_requests_total", "function=\"4\"");
  a += 2;
  b++;
  counters.get("quorvex_modbus_requests_total", "function=\"3\"")++;
  auto all = counters.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].value, 3u);
  EXPECT_EQ(all[0].help, "requests");
  EXPECT_EQ(all[1].labels, "function=\"4\"");
  EXPECT_EQ(all[1].value, 1u);
}

}  // namespace
