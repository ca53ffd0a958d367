// libmosquitto: a client of a native mosquitto broker (started by the suite)
// subscribes, publishes and receives its own message, plain and over TLS
// through the OpenSSL built beside it; with a CA that did not sign the
// broker's certificate it never connects.
#include <mosquitto.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "peers.h"

namespace {

struct MqttCase {
  const char* name;
  const char* portSetting;
  const char* trusted;  // CA file for TLS, nullptr for a plain connection
  bool connects;
};

// What the callbacks saw.
struct Session {
  std::string topic;
  bool connected = false;
  bool subscribed = false;
  std::string received;
};

void onConnect(mosquitto* m, void* obj, int rc) {
  auto* s = static_cast<Session*>(obj);
  if (rc != 0) return;
  s->connected = true;
  mosquitto_subscribe(m, nullptr, s->topic.c_str(), 1);
}

void onSubscribe(mosquitto* m, void* obj, int, int, const int*) {
  auto* s = static_cast<Session*>(obj);
  s->subscribed = true;
  mosquitto_publish(m, nullptr, s->topic.c_str(), 5, "hello", 1, false);
}

void onMessage(mosquitto*, void* obj, const mosquitto_message* message) {
  auto* s = static_cast<Session*>(obj);
  if (s->topic == message->topic) {
    s->received.assign(static_cast<const char*>(message->payload),
                       static_cast<std::size_t>(message->payloadlen));
  }
}

class MqttTest : public ::testing::TestWithParam<MqttCase> {
 protected:
  static void SetUpTestSuite() { mosquitto_lib_init(); }
  static void TearDownTestSuite() { mosquitto_lib_cleanup(); }
};

TEST_P(MqttTest, ClientPublishesAndReceivesThroughTheBroker) {
  const MqttCase& c = GetParam();
  QVX_REQUIRE_SETTING(c.portSetting);
  if (c.trusted) QVX_REQUIRE_SETTING("QVX_TEST_CERTS");
  const int port = std::stoi(qvx::windeps::setting(c.portSetting));

  Session session;
  session.topic = std::string("qvx/windows-deps/") + c.name;
  std::unique_ptr<mosquitto, decltype(&mosquitto_destroy)> m(
      mosquitto_new((std::string("qvx-windows-deps-") + c.name).c_str(), true, &session),
      mosquitto_destroy);
  ASSERT_TRUE(m);
  mosquitto_connect_callback_set(m.get(), onConnect);
  mosquitto_subscribe_callback_set(m.get(), onSubscribe);
  mosquitto_message_callback_set(m.get(), onMessage);
  if (c.trusted) {
    const std::string ca = qvx::windeps::certificate(c.trusted);
    ASSERT_EQ(mosquitto_tls_set(m.get(), ca.c_str(), nullptr, nullptr, nullptr, nullptr),
              MOSQ_ERR_SUCCESS);
  }

  // The loop is driven here, as the gateway drives it (no thread of the
  // library's own), for at most 10 s.
  int rc = mosquitto_connect(m.get(), "127.0.0.1", port, 30);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rc == MOSQ_ERR_SUCCESS && session.received.empty() &&
         std::chrono::steady_clock::now() < end) {
    rc = mosquitto_loop(m.get(), 50, 1);
  }
  if (c.connects) {
    EXPECT_EQ(rc, MOSQ_ERR_SUCCESS) << mosquitto_strerror(rc);
    EXPECT_TRUE(session.connected);
    EXPECT_TRUE(session.subscribed);
    EXPECT_EQ(session.received, "hello");
    mosquitto_disconnect(m.get());
  } else {
    // The broker's certificate is refused, not the connection.
    EXPECT_FALSE(session.connected);
    EXPECT_EQ(rc, MOSQ_ERR_TLS) << mosquitto_strerror(rc);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, MqttTest,
    ::testing::Values(MqttCase{"Plain", "QVX_TEST_BROKER_PORT", nullptr, true},
                      MqttCase{"Tls", "QVX_TEST_BROKER_TLS_PORT", "ca.crt", true},
                      MqttCase{"TlsOtherCa", "QVX_TEST_BROKER_TLS_PORT", "other.crt", false}),
    [](const ::testing::TestParamInfo<MqttCase>& row) { return row.param.name; });

}  // namespace
