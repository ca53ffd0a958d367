// The history on the MQTT side against a real mosquitto, simulated units
// and a real SQLite file: the retained total that goes on across a unit's
// restart, the total in the state document, and a command's result
// published only once its audit row is in the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "history/query.h"
#include "history_reads.h"
#include "mqtt_gateway.h"
#include "test_support.h"

namespace {

using mqtest::Subscriber;
using nlohmann::json;

class MqttHistoryTest : public mqtest::MqttTest {
 protected:
  void SetUp() override {
    MqttTest::SetUp();
    char dir[] = "/tmp/qvx-mqtt-history-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    MqttTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  gw::Config config(gwtest::SimUnits& sim) {
    gw::Config c = withMqtt(sim.config(), broker_.plain());
    c.history.enabled = true;
    c.history.path = dir_ + "/history.db";
    c.history.flushMs = 20;
    return c;
  }
  std::string dir_;
};

TEST_F(MqttHistoryTest, TheRetainedTotalGoesOnAcrossAUnitRestart) {
  gwtest::SimUnits sim("127.0.0.82", {0, 2});
  sim.unit(0).modify([](qvx::sim::UnitState& s) { s.pulse.count16 = 321; });
  ASSERT_TRUE(sim.start()) << sim.error();
  startGateway(config(sim));
  Subscriber sub(broker_.plain(), "qt/#");
  ASSERT_TRUE(sub.waitFor("qt/unit1/total", "321", 3000));
  // The unit restarted: its count starts again; the total does not.
  sim.unit(0).modify([](qvx::sim::UnitState& s) { s.pulse.count16 = 4; });
  ASSERT_TRUE(sub.waitFor("qt/unit1/total", "325", 3000));
  ASSERT_TRUE(Subscriber::waitUntil(
      [&] {
        json st = json::parse(sub.last("qt/unit1/state").payload, nullptr, false);
        return st.is_object() && st["pulse_count"] == 4 && st["pulse_total"] == 325;
      },
      3000));

  // A late subscriber gets it retained; a model that does not count has none.
  Subscriber late(broker_.plain(), "qt/#");
  ASSERT_TRUE(late.waitFor("qt/unit1/total", "325", 3000));
  ASSERT_TRUE(late.waitFor("qt/unit2/availability", "online", 3000));
  EXPECT_TRUE(late.last("qt/unit1/total").retain);
  EXPECT_EQ(late.latest().count("qt/unit2/total"), 0u);
}

TEST_F(MqttHistoryTest, ACommandsResultIsPublishedOnceItsAuditRowIsInTheFile) {
  gwtest::SimUnits sim("127.0.0.84", {0});
  ASSERT_TRUE(sim.start()) << sim.error();
  startGateway(config(sim));
  Subscriber sub(broker_.plain(), "qt/#");
  ASSERT_TRUE(sub.waitFor("qt/unit1/availability", "online", 3000));
  for (const char* payload : {"1", "0"}) {
    SCOPED_TRACE(payload);
    gw::history::Millis asked = gw::history::nowMs();
    auto from = sub.count();
    ASSERT_TRUE(sub.publish("qt/unit1/output/1/set", payload));
    ASSERT_TRUE(sub.waitFor("qt/unit1/result", "", 3000, from));
    // Read as the result arrives, through a connection of the test's own.
    std::vector<gw::history::AuditRow> rows;
    gw::history::QueryError e;
    ASSERT_TRUE(qvx::test::readAudit(dir_ + "/history.db", asked, gw::history::nowMs() + 1, "",
                                     &rows, &e))
        << e.message;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].side, gw::history::Side::Mqtt);
    EXPECT_EQ(rows[0].topic, "qt/unit1/output/1/set");
    EXPECT_EQ(rows[0].client, "");
    EXPECT_EQ(rows[0].command, std::string("output 1 ") + (payload[0] == '1' ? "on" : "off"));
    EXPECT_EQ(rows[0].outcome, gw::history::Outcome::Done);
  }
}

}  // namespace
