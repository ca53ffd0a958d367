// What a subscriber sees of a unit from the gateway's start to its clean
// stop: nothing of a unit before its first read has told what it is (or its
// connect has failed), then one document with the fields and nulls of every
// side, and every unit's availability offline after the stop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "document/unit_texts.h"
#include "mqtt_gateway.h"

namespace {

using mqtest::MqttTest;
using mqtest::Received;
using mqtest::Subscriber;
using nlohmann::json;

std::set<std::string> keys(const json& j) {
  std::set<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.insert(it.key());
  return k;
}

TEST_F(MqttTest, AUnitIsAnnouncedOnceItsFirstReadToldWhatItIsAndIsOfflineAfterACleanStop) {
  gwtest::SimUnits sim("127.0.0.195", {0, 2});
  ASSERT_TRUE(sim.start()) << sim.error();
  gw::Config c = sim.config();
  // Nothing listens there: its connect is refused.
  c.units.push_back(gwtest::hostUnit("127.0.0.199", "ghost", 3));
  c = withMqtt(c, broker_.plain());
  Subscriber sub(broker_.plain(), "qt/#");
  ASSERT_TRUE(sub.waitSubscribed());
  startGateway(c);
  ASSERT_TRUE(sub.waitFor("qt/unit1/availability", "online", 3000));
  ASSERT_TRUE(sub.waitFor("qt/unit2/availability", "online", 3000));
  ASSERT_TRUE(sub.waitFor("qt/ghost/availability", "offline", 3000));

  std::vector<Received> all = sub.all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().topic, "qt/status");  // before anything of a unit
  for (const char* unit : {"unit1", "unit2"}) {
    SCOPED_TRACE(unit);
    const std::string base = std::string("qt/") + unit;
    bool stateSeen = false;
    for (const Received& r : all) {
      // No availability other than "online", and every state that of a
      // unit read.
      if (r.topic == base + "/availability") {
        EXPECT_EQ(r.payload, "online");
        EXPECT_TRUE(stateSeen) << "availability before the state";
      }
      if (r.topic == base + "/state") {
        json st = json::parse(r.payload);
        EXPECT_EQ(st["online"], true) << r.payload;
        EXPECT_TRUE(st["model"].is_number()) << r.payload;
        EXPECT_TRUE(st["last_read"].is_string()) << r.payload;
        stateSeen = true;
      }
    }
  }
  // The unit that could not be reached: its state with what is not known
  // as null, and its error in both languages.
  Received ghost;
  ASSERT_TRUE(sub.waitFor("qt/ghost/state", "", 1000, 0, &ghost));
  json st = json::parse(ghost.payload);
  EXPECT_EQ(st["state"], "offline");
  EXPECT_EQ(st["online"], false);
  EXPECT_EQ(st["connected"], false);
  for (const char* unknown : {"model", "id", "firmware", "firmware_type", "last_read", "age_ms",
                              "pulse_count"}) {
    EXPECT_TRUE(st[unknown].is_null()) << unknown << " in " << ghost.payload;
  }
  EXPECT_EQ(st["channel_counts"], json::array());
  EXPECT_EQ(st["inputs"], json::array());
  EXPECT_NE(st["error"]["code"], 0);
  EXPECT_FALSE(st["error"]["text_en"].get<std::string>().empty()) << ghost.payload;
  EXPECT_FALSE(st["error"]["call"].get<std::string>().empty()) << ghost.payload;

  // The same document as the HTTP side's, field for field.
  json press = json::parse(sub.last("qt/unit1/state").payload);
  gw::UnitTexts texts;
  json http = json::parse(texts.text(gateway_->image().byName("unit1")));
  EXPECT_EQ(keys(press), keys(http));
  EXPECT_EQ(press["channel_counts"], json::array());  // model 0, generation 0
  EXPECT_EQ(press["error"]["text_en"], "");

  // A clean stop: every unit's availability offline, then the status.
  gateway_->stop();
  gateway_.reset();
  Subscriber late(broker_.plain(), "qt/#");
  ASSERT_TRUE(late.waitFor("qt/status", "offline", 2000));
  ASSERT_TRUE(Subscriber::waitUntil([&] { return late.latest().count("qt/ghost/availability"); },
                                    2000));
  auto l = late.latest();
  for (const char* unit : {"unit1", "unit2", "ghost"}) {
    EXPECT_EQ(l[std::string("qt/") + unit + "/availability"], "offline") << unit;
  }
}

}  // namespace
