// Commands as MQTT clients send them: retained or not, cleared with an
// empty payload, waiting at the broker while the gateway is away, in both
// protocol versions; and what a refused command leaves in the log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mqtt_gateway.h"

namespace {

using mqtest::LogCapture;
using mqtest::MqttTest;
using mqtest::Received;
using mqtest::Subscriber;
using nlohmann::json;

// The results on topic after message `from` of sub.
std::vector<json> resultsSince(const Subscriber& sub, std::size_t from, const std::string& topic) {
  std::vector<json> out;
  std::vector<Received> all = sub.all();
  for (std::size_t i = from; i < all.size(); ++i) {
    if (all[i].topic == topic) out.push_back(json::parse(all[i].payload, nullptr, false));
  }
  return out;
}

// What the broker retains on topic ("" when nothing): a new subscriber to
// topic/# gets the retained message before the probe it publishes itself
// after its subscription.
std::string retainedAt(int port, const std::string& topic) {
  Subscriber probe(port, topic + "/#");
  if (!probe.waitSubscribed()) return "(no subscription)";
  probe.publish(topic + "/probe", "probe");
  if (!probe.waitFor(topic + "/probe", "probe", 3000)) return "(no probe)";
  for (const Received& r : probe.all()) {
    if (r.topic == topic) return r.payload;
  }
  return "";
}

// A live command on unit1's output 0 whose result is awaited: the results
// between `from` and it are those of everything published before it.
bool liveCommand(Subscriber& sub, const std::string& value) {
  std::size_t from = sub.count();
  if (!sub.publish("qt/unit1/output/0/set", value)) return false;
  return Subscriber::waitUntil(
      [&] {
        for (const json& r : resultsSince(sub, from, "qt/unit1/result")) {
          if (r.is_object() && r["command"] == "output/0/set") return true;
        }
        return false;
      },
      3000);
}

bool warnsAbout(const LogCapture& logs, const std::string& text) {
  for (const std::string& l : logs.lines()) {
    if (l.find(" warn ") != std::string::npos && l.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(MqttTest, ACommandIsCarriedOutOnceWhenItIsPublishedRetainedOrNot) {
  gwtest::SimUnits sim("127.0.0.185", {0});
  ASSERT_TRUE(sim.start()) << sim.error();
  struct Case {
    int protocol;
    bool clearedAtOnce;  // the gateway clears a retained command it carried out
    const char* what;
  };
  const Case cases[] = {
      // A 3.1.1 broker delivers a retained message to a subscriber as a plain
      // one; the gateway learns that it was retained at its next connect.
      {4, false, "MQTT 3.1.1"},
      // Retain-as-published tells at once; no retained message is handed
      // over at a subscription.
      {5, true, "MQTT 5"},
  };
  const std::string toggle = "qt/unit1/output/2/set";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    sim.unit(0).modify([](qvx::sim::UnitState& s) { s.outputs = 0; });
    LogCapture logs;
    gw::Config c = withMqtt(sim.config(), broker_.plain());
    c.mqtt.protocol = k.protocol;
    startGateway(c);
    Subscriber sub(broker_.plain(), "qt/#");
    ASSERT_TRUE(sub.waitFor("qt/unit1/availability", "online", 3000));

    // Published retained while the gateway listens: carried out once.
    std::size_t from = sub.count();
    ASSERT_TRUE(sub.publish(toggle, "toggle", true));
    Received r;
    ASSERT_TRUE(sub.waitFor("qt/unit1/result", "", 3000, from, &r));
    EXPECT_EQ(json::parse(r.payload)["ok"], true) << r.payload;
    EXPECT_EQ(sim.unit(0).outputs(), 0x04);
    EXPECT_EQ(retainedAt(broker_.plain(), toggle), k.clearedAtOnce ? "" : "toggle");

    // Cleared by its publisher with an empty retained payload: ignored, no
    // result; the next result is that of the next command.
    from = sub.count();
    ASSERT_TRUE(sub.publish(toggle, "", true));
    ASSERT_TRUE(liveCommand(sub, "1"));
    std::vector<json> results = resultsSince(sub, from, "qt/unit1/result");
    ASSERT_EQ(results.size(), 1u) << results.front().dump();
    EXPECT_EQ(results[0]["ok"], true);
    EXPECT_EQ(sim.unit(0).outputs(), 0x05);

    // A retained command waiting at the broker while the gateway is away is
    // not carried out when the gateway comes back.
    gateway_->stop();
    gateway_.reset();
    ASSERT_TRUE(sub.publish(toggle, "toggle", true));
    ASSERT_TRUE(Subscriber::waitUntil([&] { return retainedAt(broker_.plain(), toggle) == "toggle"; },
                                      3000));
    from = sub.count();
    startGateway(c);
    ASSERT_TRUE(sub.waitFor("qt/unit1/availability", "online", 3000, from));
    ASSERT_TRUE(liveCommand(sub, "0"));
    results = resultsSince(sub, from, "qt/unit1/result");
    ASSERT_EQ(results.size(), 1u) << results.front().dump();
    EXPECT_EQ(results[0]["command"], "output/0/set");
    EXPECT_EQ(sim.unit(0).outputs(), 0x04);  // output 2 still on
    // Under 3.1.1 the gateway saw it at its subscription and cleared it; an
    // MQTT 5 subscription is never handed it.
    EXPECT_EQ(retainedAt(broker_.plain(), toggle), k.clearedAtOnce ? "toggle" : "");
    EXPECT_FALSE(warnsAbout(logs, "output/2/set")) << logs.all();

    gateway_->stop();
    gateway_.reset();
    ASSERT_TRUE(sub.publish(toggle, "", true));
    ASSERT_TRUE(Subscriber::waitUntil([&] { return retainedAt(broker_.plain(), toggle).empty(); },
                                      3000));
  }
}

// Whether text is UTF-8 throughout.
bool utf8(const std::string& text) {
  json j = text;
  try {
    (void)j.dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

TEST_F(MqttTest, RefusedPayloadsAndTopicsReachTheLogEscapedAndCut) {
  gwtest::SimUnits sim("127.0.0.190", {0});
  ASSERT_TRUE(sim.start()) << sim.error();
  LogCapture logs;
  startGateway(withMqtt(sim.config(), broker_.plain()));
  Subscriber sub(broker_.plain(), "qt/#");
  ASSERT_TRUE(sub.waitFor("qt/unit1/availability", "online", 3000));
  struct Case {
    std::string topic, payload;
    std::string logged;  // in the log line
  };
  const std::string longName(300, 'n');
  const char controls[] = "\x1b[2J\x07on\r\nfake: line\x00tail\xff";
  const Case cases[] = {
      {"qt/unit1/output/1/set", std::string(controls, sizeof controls - 1),
       "\\x1b[2J\\x07on\\r\\nfake: line\\x00tail\\xff"},
      {"qt/unit1/output/1/set", "say \"yes\" \\ no", "say \\\"yes\\\" \\\\ no"},
      {"qt/unit1/outputs/set", std::string(500, 'x'), "...(500 bytes)"},
      {"qt/" + longName + "/output/0/set", "1", "bytes)"},
      {"qt/a\"b\\c/output/0/set", "1", "a\\\"b\\\\c"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.logged);
    std::size_t lines = logs.lines().size();
    std::size_t from = sub.count();
    ASSERT_TRUE(sub.publish(k.topic, k.payload));
    std::string base = k.topic.substr(0, k.topic.find('/', 3));
    ASSERT_TRUE(sub.waitFor(base + "/result", "", 3000, from));
    ASSERT_TRUE(Subscriber::waitUntil([&] { return logs.lines().size() > lines; }, 1000));
    std::vector<std::string> all = logs.lines();
    bool found = false;
    for (std::size_t i = lines; i < all.size(); ++i) {
      const std::string& l = all[i];
      found = found || l.find(k.logged) != std::string::npos;
      EXPECT_TRUE(utf8(l)) << l;
      EXPECT_LT(l.size(), 600u) << l;
      for (std::size_t at = 0; at + 1 < l.size(); ++at) {
        unsigned char ch = static_cast<unsigned char>(l[at]);
        ASSERT_TRUE(ch >= 0x20 && ch != 0x7F) << "control byte " << int(ch) << " in " << l;
      }
    }
    EXPECT_TRUE(found) << logs.all();
  }
}

}  // namespace
