// The MQTT side of the gateway: a client (libmosquitto) on a thread of its
// own that publishes the live image to a broker and turns command topics
// into engine commands. It never calls the library; nothing it does waits
// on the scan, and the scan never waits on it (see mqtt.cpp for the queue).
#pragma once

#include <memory>

#include "config/config.h"
#include "mqtt/mqtt_config.h"
#include "port/adapter.h"

namespace gw {

// nullptr when [mqtt] is off.
std::unique_ptr<Adapter> makeMqtt(Services& services, const CoreConfig& core,
                                  const MqttConfig& config);

}  // namespace gw
