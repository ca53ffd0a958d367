// The history wired into the gateway, on a real SQLite file and simulated
// units: the image's events recorded with the time of the read that saw
// them, the live totals, the audit of every side's commands committed before
// their completion runs, and [history] enabled = false.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/gateway.h"
#include "gateway_fixture.h"
#include "history/query.h"
#include "history_reads.h"
#include "test_support.h"

namespace {

using gw::history::EventKind;
using gw::history::Millis;
using gwtest::SimUnits;
using gwtest::waitFor;

Millis nowMs() { return gw::history::nowMs(); }

// Hands the test the services the gateway gives its adapters.
class Capture : public gw::Adapter {
 public:
  explicit Capture(gw::Services*& out, gw::Services& s) { out = &s; }
  const char* name() const override { return "capture"; }
  bool start(std::string*) override { return true; }
  void stop() override {}
};

class HistoryGatewayTest : public qvx::test::TempDirTest {
 protected:
  void TearDown() override {
    if (gateway_) gateway_->stop();
    gateway_.reset();
    TempDirTest::TearDown();
  }
  std::string path() const { return (dir() / "history.db").string(); }

  gw::Config config(SimUnits& sim, bool enabled = true) {
    gw::Config c = sim.config();
    c.history.enabled = enabled;
    c.history.path = path();
    c.history.flushMs = 20;
    return c;
  }
  void start(const gw::Config& c) {
    std::vector<gw::AdapterEntry> registry = {
        {"capture", [this](gw::Services& s, const gw::Config&) {
           return std::make_unique<Capture>(services_, s);
         }}};
    gateway_ = std::make_unique<gw::Gateway>(registry);
    std::string why;
    ASSERT_TRUE(gateway_->start(c, &why)) << why;
    ASSERT_TRUE(waitFor([&] { return gwtest::isOnline(gateway_->image(), "unit1"); }, 3000));
  }
  gw::UnitView unit(const std::string& name) { return gateway_->image().byName(name); }

  // The unit's events of [from, now] in the file, newest first (none while
  // it cannot be read).
  std::vector<gw::history::EventRow> events(const std::string& key, Millis from) {
    std::vector<gw::history::EventRow> rows;
    qvx::test::readEvents(path(), key, from, nowMs() + 1, &rows);
    return rows;
  }
  std::vector<gw::history::AuditRow> audit(Millis from) {
    std::vector<gw::history::AuditRow> rows;
    qvx::test::readAudit(path(), from, nowMs() + 1, "", &rows);
    return rows;
  }

  std::unique_ptr<gw::Gateway> gateway_;
  gw::Services* services_ = nullptr;
};

TEST_F(HistoryGatewayTest, ChangesStatesAndCountsAreKeptWithTheTimeOfTheReadThatSawThem) {
  SimUnits sim("127.0.0.60", {0});
  sim.unit(0).modify([](qvx::sim::UnitState& s) { s.pulse.count16 = 5; });
  ASSERT_TRUE(sim.start()) << sim.error();
  Millis t0 = nowMs();
  start(config(sim));
  const std::string key = unit("unit1")->macHex();

  // The first read of the run: every channel, marked initial, and online.
  ASSERT_TRUE(waitFor(
      [&] {
        auto rows = events(key, t0);
        int initial = 0, online = 0;
        for (const auto& r : rows) {
          initial += r.kind == EventKind::Input && r.initial;
          online += r.kind == EventKind::State &&
                    r.value == static_cast<int>(gw::history::UnitStatus::Online);
        }
        return initial == unit("unit1")->caps.inputs && online == 1;
      },
      3000));
  ASSERT_TRUE(waitFor([&] { return gateway_->history().totals(key).pulse == 5u; }, 3000));

  // A change: one event with the read's time, between the change and the
  // moment the image holds it; a count that rises grows the total by as much.
  Millis before = nowMs();
  sim.unit(0).modify([](qvx::sim::UnitState& s) {
    s.inputs = 0x02;
    s.pulse.count16 = 9;
  });
  ASSERT_TRUE(waitFor([&] { return unit("unit1")->inputs == 0x02u; }, 2000));
  Millis seen = nowMs();
  std::vector<gw::history::EventRow> changes;
  ASSERT_TRUE(waitFor(
      [&] {
        changes.clear();
        for (const auto& r : events(key, before)) {
          if (r.kind == EventKind::Input) changes.push_back(r);
        }
        return !changes.empty();
      },
      3000));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].channel, 1);
  EXPECT_EQ(changes[0].value, 1);
  EXPECT_FALSE(changes[0].initial);
  EXPECT_GE(changes[0].t, before);
  EXPECT_LE(changes[0].t, seen);
  EXPECT_TRUE(waitFor([&] { return gateway_->history().totals(key).pulse == 9u; }, 2000));
  // The unit's document (MQTT's and HTTP's) carries the total.
  EXPECT_NE(services_->texts.text(unit("unit1")).find("\"pulse_total\":9,\"channel_totals\":[]"),
            std::string::npos);

  // The unit gone: offline with its error; a new error is a new row, the
  // retries that meet the same one add none.
  sim.unit(0).setOnline(false);
  ASSERT_TRUE(waitFor([&] { return unit("unit1")->state == gw::UnitState::Offline; }, 5000));
  int code = unit("unit1")->errorCode;
  auto offline = [&] {
    std::vector<gw::history::EventRow> rows;
    for (const auto& r : events(key, before)) {
      if (r.kind == EventKind::State &&
          r.value == static_cast<int>(gw::history::UnitStatus::Offline)) {
        rows.push_back(r);
      }
    }
    return rows;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // retries go by
  std::vector<gw::history::EventRow> rows;
  ASSERT_TRUE(waitFor([&] { return !(rows = offline()).empty(); }, 3000));
  EXPECT_EQ(rows.back().code, code);  // the oldest: the error that took it offline
  EXPECT_FALSE(rows.back().text.empty());
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_NE(rows[i].code, rows[i - 1].code);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(offline().size(), rows.size());
  // The total stays what it was while the unit is away.
  EXPECT_EQ(gateway_->history().totals(key).pulse, 9u);
  EXPECT_EQ(gateway_->history().health().state, gw::history::Health::State::Ok);
}

TEST_F(HistoryGatewayTest, EverySidesCommandIsAuditedBeforeItsCompletionRuns) {
  SimUnits sim("127.0.0.65", {0});
  ASSERT_TRUE(sim.start()) << sim.error();
  start(config(sim));
  ASSERT_NE(services_, nullptr);
  const std::uint32_t id = unit("unit1")->id;
  const std::string key = unit("unit1")->macHex();

  struct Case {
    gw::Origin origin;
    gw::history::Side side;
    std::string client, topic;
    int modbusUnit;
  };
  const Case cases[] = {
      {{"http", "127.0.0.1", ""}, gw::history::Side::Http, "127.0.0.1", "", 0},
      {{"mqtt", "", "plant/unit1/output/1/set"}, gw::history::Side::Mqtt, "",
       "plant/unit1/output/1/set", 0},
      {{"modbus", "127.0.0.1:40122", "7"}, gw::history::Side::Modbus, "127.0.0.1:40122", "", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin.side);
    Millis asked = nowMs();
    // What the file holds when the completion runs, read through a
    // connection of its own.
    std::promise<std::vector<gw::history::AuditRow>> atCompletion;
    services_->commands.submit(id, gw::Command::setOutput(1, true), c.origin,
                               [&](const gw::Result& r) {
                                 EXPECT_TRUE(r.ok()) << r.text;
                                 atCompletion.set_value(audit(asked));
                               });
    auto f = atCompletion.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    std::vector<gw::history::AuditRow> rows = f.get();
    ASSERT_EQ(rows.size(), 1u);
    const gw::history::AuditRow& row = rows[0];
    EXPECT_EQ(row.side, c.side);
    EXPECT_EQ(row.client, c.client);
    EXPECT_EQ(row.topic, c.topic);
    EXPECT_EQ(row.modbusUnit, c.modbusUnit);
    EXPECT_EQ(row.unit.key, key);
    EXPECT_EQ(row.command, "output 1 on");
    EXPECT_EQ(row.outcome, gw::history::Outcome::Done);
    EXPECT_GE(row.asked, asked);
    EXPECT_GE(row.finished, row.asked);
  }

  // Reading a unit's parameters changes nothing: no row.
  Millis t = nowMs();
  std::promise<void> read;
  services_->commands.submit(id, gw::Command::getParams({}), {"http", "127.0.0.1", ""},
                             [&](const gw::Result&) { read.set_value(); });
  ASSERT_EQ(read.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

  // A command refused before it is queued (the unit offline) is audited
  // with why, and answered only once its row is in the file.
  sim.unit(0).setOnline(false);
  ASSERT_TRUE(waitFor([&] { return !unit("unit1")->online(); }, 5000));
  std::promise<std::pair<gw::Result, std::size_t>> refused;
  services_->commands.submit(id, gw::Command::setOutput(2, false), {"http", "127.0.0.1", ""},
                             [&](const gw::Result& r) { refused.set_value({r, audit(t).size()}); });
  std::future<std::pair<gw::Result, std::size_t>> answer = refused.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [result, rowsAtAnswer] = answer.get();
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(rowsAtAnswer, 1u);
  std::vector<gw::history::AuditRow> rows = audit(t);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].command, "output 2 off");
  EXPECT_EQ(rows[0].outcome, gw::history::Outcome::Refused);
  EXPECT_FALSE(rows[0].message.empty());
}

TEST_F(HistoryGatewayTest, OffKeepsNoFileAndTheSidesGetNoTotals) {
  SimUnits sim("127.0.0.70", {0});
  sim.unit(0).modify([](qvx::sim::UnitState& s) { s.pulse.count16 = 5; });
  ASSERT_TRUE(sim.start()) << sim.error();
  start(config(sim, false));
  gw::History& h = gateway_->history();
  EXPECT_FALSE(h.enabled());
  EXPECT_FALSE(h.totals(unit("unit1")->macHex()).pulse);
  EXPECT_EQ(h.health().state, gw::history::Health::State::Off);
  EXPECT_NE(services_->texts.text(unit("unit1")).find("\"pulse_total\":null"), std::string::npos);

  std::promise<gw::History::Answer> answer;
  h.query({gw::History::What::Events, "unit1", {}, false},
          [&](gw::History::Answer a) { answer.set_value(std::move(a)); });
  auto f = answer.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  gw::History::Answer a = f.get();
  EXPECT_EQ(a.kind, gw::History::Answer::Kind::Unavailable);
  EXPECT_NE(a.message.find("enabled = false"), std::string::npos) << a.message;

  // Commands pass through as they are.
  std::promise<bool> done;
  services_->commands.submit(unit("unit1")->id, gw::Command::setOutput(1, true),
                             {"http", "127.0.0.1", ""},
                             [&](const gw::Result& r) { done.set_value(r.ok()); });
  auto d = done.get_future();
  ASSERT_EQ(d.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(d.get());
  gateway_->stop();
  EXPECT_FALSE(std::filesystem::exists(path()));
}

}  // namespace
