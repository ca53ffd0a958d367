// The gateway with its MQTT side against the broker of mqtt_fixture.h:
// a test fixture that starts the broker and a gateway on simulated units,
// and the gateway's log lines captured for the checks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/gateway.h"
#include "gateway_fixture.h"
#include "mqtt/mqtt.h"
#include "mqtt_fixture.h"

namespace mqtest {

using gwtest::LogCapture;

class MqttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mqtest::Secrets::get().ok) << "openssl or mosquitto_passwd failed";
    ASSERT_TRUE(broker_.start()) << "mosquitto did not start";
  }
  void TearDown() override {
    if (gateway_) gateway_->stop();
    gateway_.reset();
  }
  gw::Config withMqtt(gw::Config c, int port) {
    c.mqtt.enabled = true;
    c.mqtt.host = "127.0.0.1";
    c.mqtt.port = port;
    c.mqtt.prefix = "qt";
    c.mqtt.clientId = "qvx-test";
    c.mqtt.keepalive = 5;
    c.mqtt.reconnectFirstMs = 50;
    c.mqtt.reconnectMaxMs = 400;
    c.modbus.enabled = false;
    c.history.enabled = false;  // a test that needs it gives a file of its own
    EXPECT_TRUE(gw::validateConfig(c).empty());
    return c;
  }
  void startGateway(const gw::Config& c) {
    gateway_ = std::make_unique<gw::Gateway>(std::vector<gw::AdapterEntry>{
        gw::adapterEntry("mqtt", &gw::Config::mqtt, gw::makeMqtt)});
    std::string why;
    ASSERT_TRUE(gateway_->start(c, &why)) << why;
  }
  std::uint64_t counter(const std::string& name, const std::string& labels = "") {
    return gateway_->counters().get(name, labels).load();
  }

  Broker broker_{18831, 18832, 18833};
  std::unique_ptr<gw::Gateway> gateway_;
};

}  // namespace mqtest
