// The gateway's MQTT side against a real mosquitto and simulated units:
// topics after start, input changes, commands, Home Assistant discovery,
// a broker that goes away, the will, TLS and passwords, a broker that stops
// reading.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <nlohmann/json.hpp>
#include <cstdlib>
#include <set>

#include "mqtt_gateway.h"
#include "os/system.h"

namespace {

using mqtest::Clock;
using mqtest::LogCapture;
using mqtest::MqttTest;
using mqtest::Subscriber;
using nlohmann::json;
using std::chrono::milliseconds;

// An environment variable set (unset when value is "") while this lives.
class ScopedEnv {
 public:
  // The old value is copied before the change, because the pointer from getenv() need not stay
  // valid across setenv() or unsetenv(). An empty value means unset, so this class cannot set a
  // variable to the empty string.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* was = std::getenv(name);
    had_ = was != nullptr;
    if (had_) was_ = was;
    if (value.empty()) {
      unsetenv(name);
    } else {
      setenv(name, value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, was_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is held, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  // Tells a variable that was unset from one that was set to the empty string; was_ is empty in
  // both cases.
  bool had_ = false;
  std::string was_;
};

// Runs start, silence and stop against one broker and one set of simulated units, first with MQTT
// 3.1.1, then with MQTT 5. The second pass begins with whatever the first left retained, so a pass
// must also leave the units answering again.
TEST_F(MqttTest, StatusAvailabilityStateAndValuesAfterStartInBothProtocols) {
  gwtest::SimUnits sim("127.0.0.140", {0, 2});
  ASSERT_TRUE(sim.start()) << sim.error();
  // Bit n is channel n. Inputs 0x05 have bits 0 and 2 set and read [1,0,1] below; outputs 0x12
  // have bits 1 and 4 set and read [0,1,0,0,1].
  sim.unit(0).modify([](qvx::sim::UnitState& s) {
    s.inputs = 0x05;
    s.outputs = 0x12;
    s.pulse.count16 = 321;
  });
  for (int protocol : {4, 5}) {
    SCOPED_TRACE(protocol == 5 ? "MQTT 5" : "MQTT 3.1.1");
    gw::Config c = withMqtt(sim.config(), broker_.plain());
    c.mqtt.protocol = protocol;
    startGateway(c);
    Subscriber live(broker_.plain(), "qt/#");
    ASSERT_TRUE(live.waitFor("qt/unit1/availability", "online", 3000));
    ASSERT_TRUE(live.waitFor("qt/unit2/availability", "online", 3000));

    // A late subscriber sees everything retained.
    Subscriber late(broker_.plain(), "qt/#");
    // status; unit1: availability, state, 3 inputs, 5 outputs; unit2: 2 + 7 inputs.
    // The broker may still hold a state of the previous run or of before the
    // connect when the subscription starts; the new ones follow.
    auto current = [&](const std::string& unit, std::size_t inputs) {
      auto l = late.latest();
      auto it = l.find("qt/" + unit + "/state");
      if (it == l.end()) return false;
      // With exceptions off, a payload that is not JSON gives a discarded value; is_object() is
      // then false and the poll tries again.
      json st = json::parse(it->second, nullptr, false);
      return st.is_object() && st["online"] == true && st["inputs"].size() == inputs &&
             st["last_read"].is_string();
    };
    // Twenty topics: 1 for the status, 10 for unit1 (2 + 3 + 5) and 9 for unit2 (2 + 7). An
    // ASSERT, since the lookups and the parse below need them.
    ASSERT_TRUE(Subscriber::waitUntil(
        [&] { return late.latest().size() >= 20 && current("unit1", 3) && current("unit2", 7); },
        2000));
    auto l = late.latest();
    EXPECT_EQ(l["qt/status"], "online");
    EXPECT_EQ(l["qt/unit1/input/0"], "1");
    EXPECT_EQ(l["qt/unit1/input/1"], "0");
    EXPECT_EQ(l["qt/unit1/output/1"], "1");
    EXPECT_EQ(l["qt/unit1/output/4"], "1");
    EXPECT_EQ(l["qt/unit1/output/0"], "0");
    EXPECT_EQ(l.count("qt/unit1/input/3"), 0u);  // model 0 has three inputs
    EXPECT_EQ(l.count("qt/unit2/output/0"), 0u);  // model 2 has none
    // The first message on a topic is the one the broker had stored when late subscribed. Later
    // ones are passed on as they are published, with the retain flag cleared, so they are left out
    // of the check.
    std::set<std::string> seen;
    for (const auto& r : late.all()) {
      if (seen.insert(r.topic).second) {
        EXPECT_TRUE(r.retain) << r.topic;
      }
    }
    json st = json::parse(l["qt/unit1/state"]);
    EXPECT_EQ(st["name"], "unit1");
    EXPECT_EQ(st["online"], true);
    EXPECT_EQ(st["inputs"], json::parse("[1,0,1]"));
    EXPECT_EQ(st["outputs"], json::parse("[0,1,0,0,1]"));
    EXPECT_EQ(st["pulse_count"], 321);
    EXPECT_EQ(st["error"]["code"], 0);
    EXPECT_EQ(st["error"]["text"], "");
    EXPECT_EQ(st["firmware"], "6.1");
    EXPECT_EQ(st["firmware_type"], "X6");
    EXPECT_EQ(st["model"], 0);
    EXPECT_EQ(st["id"], 0);
    EXPECT_EQ(st["ip"], "127.0.0.140");
    // The last byte follows the simulated address: 0x8c is 140, the end of 127.0.0.140.
    EXPECT_EQ(st["mac"], "02:51:56:00:00:8c");
    ASSERT_TRUE(st["last_read"].is_string());
    std::string t = st["last_read"];
    EXPECT_EQ(t.size(), 24u) << t;  // 2026-12-24T08:01:02.345Z
    EXPECT_EQ(t.back(), 'Z');
    json st2 = json::parse(l["qt/unit2/state"]);
    EXPECT_EQ(st2["inputs"].size(), 7u);
    EXPECT_TRUE(st2["pulse_count"].is_null());

    // A unit that falls silent: offline within a period and a timeout, its
    // last values kept with online false.
    sim.unit(1).inject(qvx::sim::Service::Data, qvx::sim::Fault::silence().always());
    // Both waits below start at this mark, so the unit's first "online" cannot be taken for its
    // return after the fault.
    auto from = live.count();
    auto at = Clock::now();
    mqtest::Received off;
    ASSERT_TRUE(live.waitFor("qt/unit2/availability", "offline", 3000, from, &off));
    // At worst the fault comes just after a read: a whole period passes before the next request,
    // which then has to time out. The 300 ms are slack.
    EXPECT_LT(off.at - at, milliseconds(c.scan.periodMs + c.scan.timeoutMs + 300));
    ASSERT_TRUE(Subscriber::waitUntil(
        [&] { return json::parse(live.last("qt/unit2/state").payload)["online"] == false; }, 1000));
    json gone = json::parse(live.last("qt/unit2/state").payload);
    EXPECT_EQ(gone["inputs"].size(), 7u);
    EXPECT_NE(gone["error"]["code"], 0);
    EXPECT_FALSE(gone["error"]["text"].get<std::string>().empty());
    // The fault was set to last; without this the unit would be silent in the second protocol's
    // pass too.
    sim.unit(1).clearFaults();
    ASSERT_TRUE(live.waitFor("qt/unit2/availability", "online", 3000, from));

    // A clean stop leaves "offline".
    gateway_->stop();
    gateway_.reset();
    EXPECT_TRUE(live.waitFor("qt/status", "offline", 2000));
  }
}

TEST_F(MqttTest, AnInputChangeArrivesWithinAPeriod) {
  gwtest::SimUnits sim("127.0.0.145", {0, 0, 0});
  ASSERT_TRUE(sim.start()) << sim.error();
  gw::Config c = withMqtt(sim.config(), broker_.plain());
  startGateway(c);
  Subscriber sub(broker_.plain(), "qt/#");
  ASSERT_TRUE(sub.waitFor("qt/unit3/availability", "online", 3000));
  ASSERT_TRUE(sub.waitFor("qt/unit3/input/1", "0", 2000));
  for (int i = 0; i < 5; ++i) {
    auto from = sub.count();
    bool on = i % 2 == 0;
    // Taken before the change is made, so the measured time can come out too long but not too
    // short.
    auto at = Clock::now();
    sim.unit(2).modify([&](qvx::sim::UnitState& s) { s.inputs = on ? 0x02 : 0x00; });
    mqtest::Received got;
    ASSERT_TRUE(sub.waitFor("qt/unit3/input/1", on ? "1" : "0", 2000, from, &got));
    // One period, one exchange, and room for a loaded machine.
    EXPECT_LT(got.at - at, milliseconds(c.scan.periodMs + 150));
    // Read without a wait: the state document with the new bit must have come no later than the
    // input's own topic.
    json st = json::parse(sub.last("qt/unit3/state").payload);
    EXPECT_EQ(st["inputs"][1], on ? 1 : 0);
  }
}

// Sends the table's commands one after another to the same units, so the order of the rows
// matters: the outputs a row expects build on what the rows before it left.
TEST_F(MqttTest, EveryCommandFormAndTheMalformedOnes) {
  gwtest::SimUnits sim("127.0.0.150", {0, 2});
  ASSERT_TRUE(sim.start()) << sim.error();
  startGateway(withMqtt(sim.config(), broker_.plain()));
  Subscriber sub(broker_.plain(), "qt/#");
  ASSERT_TRUE(sub.waitFor("qt/unit1/availability", "online", 3000));
  ASSERT_TRUE(sub.waitFor("qt/unit2/availability", "online", 3000));

  struct Case {
    const char* unit;
    const char* command;
    std::string payload;
    bool ok;
    int outputs;           // unit1's outputs after it (-1: unchanged)
    // Several refused rows sit just past a limit: output 5 when the last is 4, six array entries
    // for five outputs, 32 when 31 is the largest five-bit mask. The channels 99999, x and -1 get
    // a different reason, "not a number".
    const char* reason;    // in the result's text when refused
  };
  // A single output changes one bit: from 0x02, output 3 on gives 0x0A and off gives 0x02 again.
  // Case and surrounding white space do not matter. An array sets channels from 0 up and leaves
  // those beyond its end alone: [0,1,1] turns 0x01 into 0x06, then [true,false] sets bit 0 and
  // clears bit 1 while bit 2 stays, which gives 0x05. A plain number is the whole mask, 31 being
  // 0x1F.
  const Case cases[] = {
      {"unit1", "output/1/set", "1", true, 0x02, ""},
      {"unit1", "output/3/set", "ON", true, 0x0A, ""},
      {"unit1", "output/3/set", "off", true, 0x02, ""},
      {"unit1", "output/1/set", "0", true, 0x00, ""},
      {"unit1", "output/4/set", "toggle", true, 0x10, ""},
      {"unit1", "output/4/set", "TOGGLE", true, 0x00, ""},
      {"unit1", "output/0/set", " on\n", true, 0x01, ""},
      {"unit1", "outputs/set", "[0,1,1]", true, 0x06, ""},
      {"unit1", "outputs/set", "[true,false]", true, 0x05, ""},
      {"unit1", "outputs/set", "31", true, 0x1F, ""},
      {"unit1", "outputs/set", "0", true, 0x00, ""},
      {"unit1", "pulse/set", "on", true, -1, ""},
      {"unit1", "pulse/set", "OFF", true, -1, ""},
      {"unit1", "output/1/set", "2", false, -1, "payload must be"},
      {"unit1", "output/1/set", "maybe", false, -1, "payload must be"},
      {"unit1", "output/5/set", "1", false, -1, "out of range"},
      {"unit1", "output/99999/set", "1", false, -1, "not a number"},
      {"unit1", "output/x/set", "1", false, -1, "not a number"},
      {"unit1", "output/-1/set", "1", false, -1, "not a number"},
      {"unit1", "outputs/set", "[1,2]", false, -1, "not 0 or 1"},
      {"unit1", "outputs/set", "[]", false, -1, "array needs"},
      {"unit1", "outputs/set", "[1,0,1,0,1,0]", false, -1, "array needs"},
      {"unit1", "outputs/set", "32", false, -1, "out of range"},
      {"unit1", "outputs/set", "-1", false, -1, "out of range"},
      {"unit1", "outputs/set", "{\"a\":1}", false, -1, "JSON array"},
      {"unit1", "outputs/set", "[1,0", false, -1, "JSON array"},
      {"unit1", "outputs/set", "\xff\xfe\x01", false, -1, "JSON array"},
      {"unit1", "pulse/set", "maybe", false, -1, "on or off"},
      {"unit2", "pulse/set", "on", false, -1, "no pulse counting"},
      {"unit2", "outputs/set", "1", false, -1, "no outputs"},
      {"unit2", "output/0/set", "1", false, -1, "out of range"},
      {"nobody", "output/0/set", "1", false, -1, "no unit named"},
  };
  // Carried from row to row: a row with -1 leaves it alone, and the unit must then still hold the
  // outputs set last.
  int expected = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.unit) + "/" + k.command + " " + k.payload);
    std::string base = std::string("qt/") + k.unit;
    // Taken before the publish, so the answer cannot arrive ahead of the mark and an earlier row's
    // result cannot be taken for it.
    auto from = sub.count();
    ASSERT_TRUE(sub.publish(base + "/" + k.command, k.payload));
    mqtest::Received r;
    // An empty payload in waitFor() accepts any; the result's JSON is checked below.
    ASSERT_TRUE(sub.waitFor(base + "/result", "", 3000, from, &r));
    EXPECT_FALSE(r.retain);
    json j = json::parse(r.payload);
    EXPECT_EQ(j["command"], k.command);
    EXPECT_EQ(j["ok"], k.ok) << r.payload;
    if (k.ok) {
      EXPECT_EQ(j["code"], 0);
    } else {
      EXPECT_NE(j["text"].get<std::string>().find(k.reason), std::string::npos) << r.payload;
    }
    if (k.outputs >= 0) {
      expected = k.outputs;
      // Read with no wait: when a result says ok, the unit must already have switched.
      EXPECT_EQ(sim.unit(0).outputs(), expected);
      // The new state follows the result.
      EXPECT_TRUE(Subscriber::waitUntil(
          [&] {
            json s = json::parse(sub.last("qt/unit1/state").payload);
            int bits = 0;
            // Packs the array back into a mask, entry i at bit i: [0,1,1,0,0] becomes 0x06.
            for (int i = 0; i < 5; ++i) bits |= s["outputs"][i].get<int>() << i;
            return bits == expected;
          },
          1000));
    } else {
      EXPECT_EQ(sim.unit(0).outputs(), expected);  // nothing sent to the unit
    }
  }
  // One for each row with ok false, the unknown unit included; a refused row added to the table
  // raises this number.
  EXPECT_EQ(counter("quorvex_mqtt_commands_total", "result=\"refused\""), 19u);
  EXPECT_EQ(sim.unit(0).state().pulse.modeOn, false);
}

TEST_F(MqttTest, DiscoveryDocumentsPointAtTopicsThatExistAndGoWithTheirUnit) {
  gwtest::SimUnits sim("127.0.0.155", {0, 2});
  ASSERT_TRUE(sim.start()) << sim.error();
  gw::Config c = withMqtt(sim.config(), broker_.plain());
  startGateway(c);
  // "#" is needed because the discovery topics lie outside the qt prefix. By the MQTT rules it
  // does not match topics that begin with $.
  Subscriber live(broker_.plain(), "#");
  ASSERT_TRUE(live.waitFor("qt/unit2/availability", "online", 3000));
  ASSERT_TRUE(live.waitFor("homeassistant/sensor/quorvex_02515600009c/last_error/config", "", 3000));
  Subscriber late(broker_.plain(), "#");
  ASSERT_TRUE(late.waitFor("qt/unit2/state", "", 2000));
  // The 20 topics of these two models plus 18 documents: unit1 has 3 inputs, 5 switches and 2
  // sensors, unit2 has 7 inputs and 1 sensor.
  ASSERT_TRUE(Subscriber::waitUntil([&] { return late.latest().size() >= 38; }, 2000));
  auto l = late.latest();
  std::map<std::string, int> kinds;
  std::set<std::string> ids;
  for (const auto& [topic, payload] : l) {
    if (topic.rfind("homeassistant/", 0) != 0) continue;
    SCOPED_TRACE(topic);
    json d = json::parse(payload);
    // "homeassistant/" is 14 characters long, so the kind is what stands between it and the next
    // slash, for example binary_sensor.
    std::string kind = topic.substr(14, topic.find('/', 14) - 14);
    // Eight characters of "quorvex_" and the twelve hex digits of the MAC address make 20.
    std::string node = topic.substr(topic.find("quorvex_"), 20);
    kinds[node + " " + kind]++;
    EXPECT_TRUE(ids.insert(d["unique_id"].get<std::string>()).second);
    EXPECT_EQ(d["device"]["identifiers"][0], node);
    EXPECT_EQ(d["device"]["connections"][0][0], "mac");
    EXPECT_FALSE(d["device"]["model"].get<std::string>().empty());
    EXPECT_EQ(d["device"]["sw_version"], "6.1 X6");
    ASSERT_FALSE(d["availability"].empty());
    for (const auto& a : d["availability"]) {
      EXPECT_EQ(l[a["topic"].get<std::string>()], "online") << a["topic"];
    }
    EXPECT_EQ(l.count(d["state_topic"].get<std::string>()), 1u) << d["state_topic"];
    if (d.contains("command_topic")) {
      // The switch's command topic works.
      auto from = live.count();
      std::string cmd = d["command_topic"];
      ASSERT_TRUE(live.publish(cmd, d["payload_on"]));
      std::string state = d["state_topic"];
      // Only a message after the command counts, so a state retained from before cannot pass for
      // the switch's answer.
      EXPECT_TRUE(live.waitFor(state, d["state_on"], 2000, from));
    }
  }
  EXPECT_EQ(kinds["quorvex_02515600009b binary_sensor"], 3);
  EXPECT_EQ(kinds["quorvex_02515600009b switch"], 5);
  EXPECT_EQ(kinds["quorvex_02515600009b sensor"], 2);  // pulse count, last error
  EXPECT_EQ(kinds["quorvex_02515600009c binary_sensor"], 7);
  // operator[] gives 0 for a kind that was not seen: a model without outputs must have no switch
  // documents.
  EXPECT_EQ(kinds["quorvex_02515600009c switch"], 0);
  EXPECT_EQ(kinds["quorvex_02515600009c sensor"], 1);

  // unit2 leaves the configuration (a reload): its documents and topics go.
  gw::Config less = c;
  less.units.pop_back();
  ASSERT_TRUE(gw::validateConfig(less).empty());
  // Set before the reload, since the document's first publication on this topic would otherwise
  // end the wait at once.
  auto from = live.count();
  gateway_->apply(less);
  ASSERT_TRUE(live.waitFor("homeassistant/sensor/quorvex_02515600009c/last_error/config", "", 3000,
                           from));
  // The clearing messages may still be on their way when the one above
  // arrived: a late subscriber looks again until the broker holds none of
  // the unit's topics (a bounded number of times).
  std::vector<std::string> left;
  // Each look needs a new subscriber, because only a new subscription is sent what the broker
  // holds at that moment. With 200 ms per look, 15 looks give at least three seconds.
  for (int look = 0; look < 15; ++look) {
    Subscriber after(broker_.plain(), "#");
    ASSERT_TRUE(after.waitFor("qt/unit1/state", "", 2000));
    std::this_thread::sleep_for(milliseconds(200));  // the rest of the retained set
    left.clear();
    for (const auto& [topic, payload] : after.latest()) {
      // Discovery topics carry the MAC address, the others the unit's name; unit1's address ends
      // in 9b and does not match.
      if (topic.find("02515600009c") != std::string::npos ||
          topic.find("qt/unit2/") != std::string::npos) {
        left.push_back(topic);
      }
    }
    EXPECT_EQ(after.latest().count("homeassistant/switch/quorvex_02515600009b/output0/config"), 1u);
    if (left.empty()) break;
  }
  EXPECT_TRUE(left.empty()) << left.size() << " topics of the removed unit are still retained, e.g. "
                            << (left.empty() ? "" : left.front());
}

// Stops the broker, changes an input meanwhile and starts the broker empty: what the new
// subscriber then sees must have been published after the gateway reconnected.
TEST_F(MqttTest, ABrokerRestartGetsEveryStateAgainAndCommandsWorkAgain) {
  gwtest::SimUnits sim("127.0.0.160", {0, 0});
  ASSERT_TRUE(sim.start()) << sim.error();
  gw::Config c = withMqtt(sim.config(), broker_.plain());
  startGateway(c);
  {
    Subscriber sub(broker_.plain(), "qt/#");
    ASSERT_TRUE(sub.waitFor("qt/unit2/availability", "online", 3000));
  }
  broker_.stop();
  // The scan goes on while the broker is away.
  sim.unit(1).modify([](qvx::sim::UnitState& s) { s.inputs = 0x04; });
  ASSERT_TRUE(Subscriber::waitUntil([&] { return gateway_->image().byName("unit2")->inputs == 4u; },
                                    2000));
  // unit1's values did not change, so its read time has to show that it is still being scanned.
  auto readAt = gateway_->image().byName("unit1")->lastReadSteady;
  EXPECT_TRUE(Subscriber::waitUntil(
      [&] { return gateway_->image().byName("unit1")->lastReadSteady > readAt; }, 2000));
  ASSERT_TRUE(broker_.launch());  // no persistence: it starts empty

  Subscriber sub(broker_.plain(), "qt/#");
  // Everything comes again, in no particular order.
  ASSERT_TRUE(sub.waitFor("qt/unit2/input/2", "1", 5000));
  EXPECT_TRUE(sub.waitFor("qt/status", "online", 3000));
  EXPECT_TRUE(sub.waitFor("qt/unit1/availability", "online", 3000));
  EXPECT_TRUE(Subscriber::waitUntil(
      [&] {
        auto l = sub.latest();
        return l.count("qt/unit2/state") &&
               json::parse(l["qt/unit2/state"])["inputs"] == json::parse("[0,0,1]");
      },
      3000));
  EXPECT_GE(counter("quorvex_mqtt_connects_total"), 2u);

  auto from = sub.count();
  // The restarted broker knows no subscriptions, so this command gets through only if the gateway
  // subscribed again after reconnecting.
  ASSERT_TRUE(sub.publish("qt/unit1/output/2/set", "1"));
  mqtest::Received r;
  ASSERT_TRUE(sub.waitFor("qt/unit1/result", "", 3000, from, &r));
  EXPECT_EQ(json::parse(r.payload)["ok"], true);
  EXPECT_EQ(sim.unit(0).outputs(), 0x04);
  EXPECT_TRUE(sub.waitFor("qt/unit1/output/2", "1", 2000, from));
}

// Runs the gateway as a process of its own, because it has to die without a clean stop: with MQTT
// 3.1.1 a broker sends the will only when a connection ends without a DISCONNECT.
TEST_F(MqttTest, TheWillSaysOfflineWhenTheGatewayIsKilled) {
  gwtest::SimUnits sim("127.0.0.165", {0});
  ASSERT_TRUE(sim.start()) << sim.error();
  std::string file = mqtest::Secrets::get().dir + "/will.toml";
  {
    std::ofstream f(file);
    f << "[scan]\nperiod_ms = 50\n[modbus]\nenabled = false\n[mqtt]\nhost = \"127.0.0.1\"\n"
      << "port = " << broker_.plain() << "\nprefix = \"will\"\nclient_id = \"will-test\"\n"
      << "keepalive = 5\n[[unit]]\nhost = \"" << sim.unit(0).ipText() << "\"\nname = \"w1\"\n";
  }
  Subscriber sub(broker_.plain(), "will/#");
  ASSERT_TRUE(sub.waitSubscribed());
  // The child has only the thread that called fork(), so until execl() it keeps to
  // async-signal-safe calls.
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl(QVX_GATEWAY_BIN, QVX_GATEWAY_BIN, "--config", file.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl() fails. _exit() skips the exit handlers and the buffered output
    // inherited from the test process.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Kept in a variable and asserted after the kill: an ASSERT that failed here would return and
  // leave the child running.
  bool online = sub.waitFor("will/status", "online", 5000);
  bool unit = sub.waitFor("will/w1/availability", "online", 5000);
  auto from = sub.count();
  kill(pid, SIGKILL);
  int st;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(online);
  ASSERT_TRUE(unit);
  ASSERT_TRUE(sub.waitFor("will/status", "offline", 5000, from));
  Subscriber late(broker_.plain(), "will/status");
  EXPECT_TRUE(late.waitFor("will/status", "offline", 2000));  // retained
}

// Starts a fresh gateway for each row, on the listener the row names, and watches through the
// broker's plain listener. A row passes when the unit shows up there, or when the gateway keeps
// failing with the expected reason in its log.
TEST_F(MqttTest, TlsAndPasswordListenersRightAndWrong) {
  gwtest::SimUnits sim("127.0.0.170", {0});
  ASSERT_TRUE(sim.start()) << sim.error();
  const mqtest::Secrets& s = mqtest::Secrets::get();
  // Without a CA file the broker is verified against the system's roots:
  // OpenSSL's default paths, pointed here at a file of the test's by
  // SSL_CERT_FILE (SSL_CERT_DIR: a directory without hashed names).
  const std::string nowhere = s.dir + "/missing";
  struct Case {
    const char* what;
    int port;
    std::string ca, user, password;
    bool verify;
    bool connects;
    const char* logs;  // in the log when it does not, or when it does with system roots
    // TLS is also on without this when a CA file or a client certificate is given, as in the first
    // three rows and the last.
    bool tls = false;               // tls = true
    std::string systemRoots = "";   // SSL_CERT_FILE, and SSL_CERT_DIR is s.dir
    std::string host = "127.0.0.1";
    bool clientCert = false;        // tls_cert_file, tls_key_file
  };
  // This string and the next must outlive the table, whose rows keep their c_str() pointers.
  const std::string verifyingBy = "verifying the broker against the system's CAs (" + s.ca();
  const std::string untrusted =
      "the broker's certificate is not trusted: self-signed certificate in certificate chain "
      "(/CN=qvx-ca); verified against the system's CAs";
  const Case cases[] = {
      {"TLS, right CA", broker_.tls(), s.ca(), "", "", true, true, ""},
      {"TLS, wrong CA", broker_.tls(), s.otherCa(), "", "", true, false, "certificate verify failed"},
      {"TLS, wrong CA, not verified", broker_.tls(), s.otherCa(), "", "", false, true, ""},
      {"password, right", broker_.password(), "", "plant", "s3cret", true, true, ""},
      {"password, wrong", broker_.password(), "", "plant", "guess", true, false,
       "check username and password"},
      {"password, none", broker_.password(), "", "", "", true, false, "the broker refused"},
      {"TLS port, plain client", broker_.tls(), "", "", "", true, false, "cannot connect"},
      {"TLS, the system's roots hold the CA", broker_.tls(), "", "", "", true, true,
       verifyingBy.c_str(), true, s.ca()},
      {"TLS, the system's roots do not", broker_.tls(), "", "", "", true, false, untrusted.c_str(),
       true, s.otherCa()},
      {"TLS, the system's roots do not, not verified", broker_.tls(), "", "", "", false, true, "",
       true, s.otherCa()},
      {"TLS, the system's roots, another host name", broker_.tls(), "", "", "", true, false,
       "hostname mismatch", true, s.ca(), "localhost"},
      {"TLS, no system roots", broker_.tls(), "", "", "", true, false,
       "the system's CAs: neither", true, nowhere},
      {"TLS by a client certificate, the system's roots", broker_.tls(), "", "", "", true, true,
       verifyingBy.c_str(), false, s.ca(), "127.0.0.1", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    LogCapture logs;
    gw::Config c = withMqtt(sim.config(), k.port);
    c.mqtt.tls = k.tls;
    c.mqtt.tlsCaFile = k.ca;
    c.mqtt.tlsVerify = k.verify;
    c.mqtt.host = k.host;
    if (k.clientCert) {
      c.mqtt.tlsCertFile = s.cert();
      c.mqtt.tlsKeyFile = s.key();
    }
    // The row without system roots needs both the file and the directory missing. The other rows
    // that set a roots file get a directory that exists but supplies no CA, so the file decides.
    const std::string certDir = k.systemRoots == nowhere ? nowhere : s.dir;
    // Set before startGateway() and undone at the end of the iteration, after the gateway has
    // stopped.
    ScopedEnv file("SSL_CERT_FILE", k.systemRoots);
    ScopedEnv dir("SSL_CERT_DIR", k.systemRoots.empty() ? "" : certDir);
    c.mqtt.username = k.user;
    c.mqtt.password = k.password;
    c.mqtt.reconnectFirstMs = 100;
    startGateway(c);
    Subscriber sub(broker_.plain(), "qt/#");
    if (k.connects) {
      EXPECT_TRUE(sub.waitFor("qt/unit1/availability", "online", 5000)) << logs.all();
      if (*k.logs != '\0') {
        EXPECT_TRUE(logs.has(k.logs)) << logs.all();
      }
    } else {
      // Retried with back-off; the scan unaffected.
      EXPECT_TRUE(Subscriber::waitUntil(
          [&] { return counter("quorvex_mqtt_connect_failures_total") >= 3; }, 5000))
          << logs.all();
      EXPECT_TRUE(logs.has(k.logs)) << logs.all();
      EXPECT_TRUE(gwtest::isOnline(gateway_->image(), "unit1"));
      // Relies on the clean-up after the previous case: messages still retained from it would
      // arrive here and be counted.
      EXPECT_EQ(sub.count(), 0u);
    }
    // Stopped before the clean-up, so that the gateway cannot publish again on topics that were
    // just cleared.
    gateway_->stop();
    gateway_.reset();
    // Start every case with an empty retained set.
    Subscriber clean(broker_.plain(), "qt/#");
    clean.waitSubscribed();
    std::this_thread::sleep_for(milliseconds(100));
    // An empty payload with the retain flag set makes the broker delete the message stored on that
    // topic.
    for (const auto& [topic, payload] : clean.latest()) clean.publish(topic, "", true);
    std::this_thread::sleep_for(milliseconds(100));
  }
}

// Changes all units while the broker reads nothing, so that the queue has to drop messages, then
// expects the last value on each input, output and state topic.
TEST_F(MqttTest, APausedBrokerUnderAStormKeepsTheNewestStateOfEveryUnit) {
  const int n = 8;
  gwtest::SimUnits sim("127.0.0.180", std::vector<int>(n, 0));
  ASSERT_TRUE(sim.start()) << sim.error();
  for (int qos : {1, 0}) {
  SCOPED_TRACE("qos_state " + std::to_string(qos));
  // The first run's values are still retained in the second. For unit1 the last inputs are 59 & 7
  // = 3 without the shift and 62 & 7 = 6 with it, so old values cannot pass.
  const int shift = qos == 0 ? 3 : 0;  // other final values in the second run
  gw::Config c = withMqtt(sim.config(), broker_.plain());
  c.mqtt.qosState = qos;
  // Eight units with 2 + 3 + 5 topics make 80, five times what the queue takes.
  c.mqtt.queueSize = 16;  // fewer than the units' topics
  // Longer than the fixture's 5 s, because a paused broker answers no pings and the client could
  // give the connection up.
  c.mqtt.keepalive = 30;
  LogCapture logs;
  startGateway(c);
  {
    Subscriber sub(broker_.plain(), "qt/#");
    ASSERT_TRUE(sub.waitFor("qt/unit6/availability", "online", 3000));
  }
  broker_.pause();
  auto sweeps = gateway_->image().scanStats().sweeps;
  // Every unit's inputs and outputs change every period: more messages than
  // libmosquitto may hold and the queue together.
  const int rounds = 60;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < n; ++i) {
      sim.unit(i).modify([&](qvx::sim::UnitState& s) {
        // From round to round the inputs go up by 1 modulo 8 and the outputs by 3 modulo 32, so
        // both change.
        s.inputs = static_cast<std::uint8_t>((round + i + shift) & 7);
        s.outputs = static_cast<std::uint8_t>((round * 3 + i + shift) & 0x1F);
      });
    }
    std::this_thread::sleep_for(milliseconds(c.scan.periodMs));
  }
  // The scan went on at its pace while the broker read nothing.
  EXPECT_GE(gateway_->image().scanStats().sweeps - sweeps, rounds / 2u);
  broker_.resume();

  Subscriber late(broker_.plain(), "qt/#");
  std::string wrong;
  auto current = [&] {
    auto l = late.latest();
    wrong.clear();
    for (int i = 0; i < n; ++i) {
      std::string b = "qt/unit" + std::to_string(i + 1);
      auto st = l.find(b + "/state");
      if (st == l.end()) {
        wrong += b + "/state missing; ";
        continue;
      }
      json j = json::parse(st->second);
      // Repeats the storm's formula for its last round, 59. In the first run unit1 gets 59 & 7 =
      // 3, inputs [1,1,0], and 177 & 0x1F = 17, outputs [1,0,0,0,1].
      int in = (rounds - 1 + i + shift) & 7, out = ((rounds - 1) * 3 + i + shift) & 0x1F;
      for (int k = 0; k < 5; ++k) {
        std::string ch = std::to_string(k);
        // The model has three inputs but five outputs. The state document and the channel's own
        // topic must both hold the value.
        if (k < 3 && (j["inputs"][k] != ((in >> k) & 1) || l[b + "/input/" + ch] != std::to_string((in >> k) & 1))) {
          wrong += b + "/input/" + ch + "; ";
        }
        if (j["outputs"][k] != ((out >> k) & 1) || l[b + "/output/" + ch] != std::to_string((out >> k) & 1)) {
          wrong += b + "/output/" + ch + "; ";
        }
      }
    }
    return wrong.empty();
  };
  // Overflow removes values from the queue, so this comes true only if the gateway makes up for
  // them once the broker reads again.
  EXPECT_TRUE(Subscriber::waitUntil(current, 8000)) << wrong << "\n" << logs.all();
  if (qos == 1) {  // QoS 0 messages leave without waiting for the broker
    EXPECT_GT(counter("quorvex_mqtt_messages_dropped_total", "reason=\"superseded\""), 0u);
    EXPECT_GT(counter("quorvex_mqtt_messages_dropped_total", "reason=\"overflow\""), 0u);
    EXPECT_TRUE(Subscriber::waitUntil([&] { return logs.has("queued messages dropped"); }, 11000))
        << logs.all();
  }
  gateway_->stop();
  gateway_.reset();
  }
}

}  // namespace

namespace {

TEST(MqttConfig, KeysDefaultsAndTheirMessages) {
  gw::ConfigResult ok = gw::parseConfig("[mqtt]\nhost = \"broker\"\n", "gw.toml");
  ASSERT_TRUE(ok.ok());
  const gw::MqttConfig& m = ok.config.mqtt;
  EXPECT_TRUE(m.enabled);
  EXPECT_EQ(m.port, 1883);
  EXPECT_EQ(m.clientId, "quorvex-" + gw::os::hostName());
  EXPECT_EQ(m.prefix, "quorvex/" + gw::os::hostName());
  EXPECT_EQ(m.qosState, 1);
  EXPECT_EQ(m.qosCommand, 1);
  EXPECT_EQ(m.heartbeat, 60);
  EXPECT_TRUE(m.discovery);
  EXPECT_EQ(m.discoveryPrefix, "homeassistant");
  EXPECT_TRUE(m.tlsVerify);
  // The file gives the protocol as text, "3.1.1" or "5", and the stored number is 4 or 5; the text
  // "4" is refused below.
  EXPECT_EQ(m.protocol, 4);
  EXPECT_EQ(m.queueSize, 1000);

  struct Case {
    const char* text;
    const char* message;  // "file:line: key: ..." starts with this
  };
  const Case cases[] = {
      {"[mqtt]\nhost = \"b\"\nprotocol = \"4\"\n", "gw.toml:3: mqtt.protocol: must be \"3.1.1\" or \"5\""},
      {"[mqtt]\nhost = \"b\"\nqueue_size = 5\n", "gw.toml:3: mqtt.queue_size:"},
      {"[mqtt]\nhost = \"b\"\nreconnect_first_ms = 900\nreconnect_max_ms = 800\n",
       "gw.toml:4: mqtt.reconnect_max_ms:"},
      {"[mqtt]\nhost = \"b\"\nprefix = \"a/#\"\n", "gw.toml:3: mqtt.prefix:"},
      {"[mqtt]\nhost = \"b\"\nqos_state = 3\n", "gw.toml:3: mqtt.qos_state:"},
      {"[mqtt]\nport = 1883\n", "gw.toml:1:"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    gw::ConfigResult r = gw::parseConfig(k.text, "gw.toml");
    ASSERT_EQ(r.errors.size(), 1u);
    // rfind() from position 0 matches only at the start, so the rest of the message is left open.
    EXPECT_EQ(r.errors[0].text().rfind(k.message, 0), 0u) << r.errors[0].text();
  }
  gw::ConfigResult five = gw::parseConfig("[mqtt]\nhost = \"b\"\nprotocol = \"5\"\n", "gw.toml");
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five.config.mqtt.protocol, 5);
}

}  // namespace
