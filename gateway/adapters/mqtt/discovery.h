// Home Assistant's MQTT discovery documents of a unit.
#pragma once

#include <string>
#include <vector>

#include "image/image.h"
#include "mqtt/messages.h"

namespace gw::mqtt {

// Discovery documents of a unit: topic and JSON payload, for a unit whose
// MAC and model are known (empty otherwise).
std::vector<Message> discovery(const UnitSnapshot& u, const std::string& prefix,
                               const std::string& discoveryPrefix);

}  // namespace gw::mqtt
