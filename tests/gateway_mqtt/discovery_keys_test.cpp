// The Home Assistant discovery documents of every model against the keys
// Home Assistant's MQTT documentation lists today (binary_sensor.mqtt,
// switch.mqtt, sensor.mqtt and the discovery section of mqtt, as of Home
// Assistant 2026.6): every key one the component takes, the required ones
// there, nothing deprecated or reserved for device-based discovery.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "model/caps.h"
#include "mqtt/discovery.h"

namespace {

using nlohmann::json;
using Keys = std::set<std::string>;

// Options every MQTT entity takes (availability, device, identity, look).
const Keys kEntity = {"availability", "availability_mode", "availability_template",
                      "availability_topic", "default_entity_id", "device", "device_class",
                      "enabled_by_default", "encoding", "entity_category", "entity_picture",
                      "group", "icon", "json_attributes_template", "json_attributes_topic",
                      "name", "origin", "qos", "unique_id"};

struct Component {
  const char* name;
  Keys required;
  Keys own;  // beside kEntity
};
const Component kComponents[] = {
    {"binary_sensor", {"state_topic"},
     {"expire_after", "force_update", "off_delay", "payload_off", "payload_on", "state_topic",
      "value_template"}},
    {"switch", {"command_topic"},
     {"command_template", "command_topic", "message_expiry_interval", "optimistic", "payload_off",
      "payload_on", "retain", "state_off", "state_on", "state_topic", "value_template"}},
    {"sensor", {"state_topic"},
     {"expire_after", "force_update", "last_reset_value_template", "options", "state_class",
      "state_topic", "suggested_display_precision", "unit_of_measurement", "value_template"}},
};
// object_id: deprecated for default_entity_id (2025.10), removed in 2026.4;
// platform: device-based discovery only; availability_topic: not beside
// availability.
const Keys kForbidden = {"object_id", "platform", "availability_topic"};
const Keys kDevice = {"configuration_url", "connections", "hw_version", "identifiers",
                      "manufacturer", "model", "model_id", "name", "serial_number",
                      "suggested_area", "sw_version", "via_device"};
const Keys kDeviceOurs = {"connections", "identifiers", "manufacturer", "model", "model_id",
                          "name", "sw_version"};
const Keys kOrigin = {"name", "sw_version", "support_url"};
const Keys kAvailability = {"payload_available", "payload_not_available", "topic",
                            "value_template"};

const Component* component(const std::string& name) {
  for (const Component& c : kComponents) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

Keys keysOf(const json& j) {
  Keys k;
  for (auto it = j.begin(); it != j.end(); ++it) k.insert(it.key());
  return k;
}

gw::UnitSnapshot unit(int model, int generation) {
  gw::UnitSnapshot u;
  u.name = "Press-1";
  u.identified = true;
  u.model = model;
  u.unitId = 3;
  u.generation = generation;
  u.firmwareVersion = 610;
  u.firmwareType = generation == 3 ? "_Q" : "X6";
  u.macKnown = true;
  u.mac = {0x02, 0x51, 0x56, 0x00, 0x00, 0x50};
  u.caps = gw::capsOf(model, generation);
  return u;
}

// Home Assistant's entity ids: domain.object, each of lower-case letters,
// digits and single underscores, none at either end.
bool idPart(const std::string& p) {
  if (p.empty() || p.front() == '_' || p.back() == '_' || p.find("__") != std::string::npos) {
    return false;
  }
  for (char c : p) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool entityId(const std::string& id) {
  std::size_t dot = id.find('.');
  return dot != std::string::npos && idPart(id.substr(0, dot)) && idPart(id.substr(dot + 1));
}

TEST(MqttDiscovery, EveryModelsDocumentsTakeOnlyTheKeysHomeAssistantDocuments) {
  for (int generation : {0, 3}) {
    for (int model = 0; model <= 10; ++model) {
      gw::UnitSnapshot u = unit(model, generation);
      SCOPED_TRACE("model " + std::to_string(model) + ", generation " + std::to_string(generation));
      std::vector<gw::mqtt::Message> docs = gw::mqtt::discovery(u, "qt", "homeassistant");
      int inputs = 0, outputs = 0, sensors = 0;
      Keys ids;
      for (const gw::mqtt::Message& m : docs) {
        SCOPED_TRACE(m.topic);
        EXPECT_TRUE(m.retain);
        std::string kind = m.topic.substr(14, m.topic.find('/', 14) - 14);
        const Component* c = component(kind);
        ASSERT_NE(c, nullptr) << kind;
        inputs += kind == "binary_sensor";
        outputs += kind == "switch";
        sensors += kind == "sensor";
        json d = json::parse(m.payload);
        for (const std::string& k : keysOf(d)) {
          EXPECT_TRUE(kEntity.count(k) || c->own.count(k)) << k << " is not a " << kind << " option";
          EXPECT_FALSE(kForbidden.count(k)) << k;
        }
        for (const std::string& k : c->required) EXPECT_TRUE(d.contains(k)) << k;
        for (const char* k : {"unique_id", "default_entity_id", "name", "device", "origin",
                              "availability"}) {
          EXPECT_TRUE(d.contains(k)) << k;
        }
        EXPECT_TRUE(ids.insert(d["unique_id"].get<std::string>()).second);
        std::string id = d["default_entity_id"];
        EXPECT_TRUE(entityId(id)) << id;
        EXPECT_EQ(id.rfind(kind + ".press_1_", 0), 0u) << id;
        Keys device = keysOf(d["device"]);
        for (const std::string& k : device) EXPECT_TRUE(kDevice.count(k)) << "device." << k;
        EXPECT_EQ(device, kDeviceOurs);
        EXPECT_EQ(d["device"]["manufacturer"], "VORTX");
        EXPECT_EQ(d["device"]["model_id"], std::to_string(model));
        EXPECT_NE(d["device"]["model"].get<std::string>().find("Model " + std::to_string(model)),
                  std::string::npos);
        for (const std::string& k : keysOf(d["origin"])) EXPECT_TRUE(kOrigin.count(k)) << k;
        EXPECT_EQ(d["origin"]["name"], "quorvex-gateway");
        ASSERT_TRUE(d["availability"].is_array());
        for (const json& a : d["availability"]) {
          for (const std::string& k : keysOf(a)) EXPECT_TRUE(kAvailability.count(k)) << k;
          EXPECT_TRUE(a.contains("topic"));
        }
        // The last error is worth seeing while the unit is away: it follows
        // the gateway only.
        bool lastError = m.topic.find("/last_error/") != std::string::npos;
        EXPECT_EQ(d["availability"].size(), lastError ? 1u : 2u);
        EXPECT_EQ(d["availability"][0]["topic"], "qt/status");
        if (lastError) {
          EXPECT_NE(d["value_template"].get<std::string>().find("text_en"), std::string::npos);
          EXPECT_EQ(d["entity_category"], "diagnostic");
        } else {
          EXPECT_EQ(d["availability"][1]["topic"], "qt/Press-1/availability");
          EXPECT_EQ(d["availability_mode"], "all");
        }
      }
      EXPECT_EQ(inputs, u.caps.inputs);
      EXPECT_EQ(outputs, u.caps.outputs);
      EXPECT_EQ(sensors, u.caps.pulseCount ? 2 : 1);
    }
  }
  // Nothing for a unit whose model or MAC is not known yet.
  gw::UnitSnapshot unknown = unit(0, 0);
  unknown.identified = false;
  EXPECT_TRUE(gw::mqtt::discovery(unknown, "qt", "homeassistant").empty());
}

}  // namespace
