#include "mqtt/discovery.h"

#include <nlohmann/json.hpp>

namespace gw::mqtt {

namespace {

using nlohmann::json;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// "6.1 X6", or whichever of the two is known.
std::string joined(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return a + b;
  return a + " " + b;
}

std::string modelText(const UnitSnapshot& u) {
  return u.model >= 0 ? "model " + std::to_string(u.model) : "unknown model";
}

}  // namespace

std::vector<Message> discovery(const UnitSnapshot& u, const std::string& prefix,
                               const std::string& discoveryPrefix) {
  std::vector<Message> out;
  if (!u.macKnown || !u.identified) return out;
  const std::string mac = u.macHex();
  const std::string node = "quorvex_" + mac;
  const std::string base = prefix + "/" + u.name;
  json device = {{"identifiers", json::array({node})},
                 {"connections", json::array({json::array({"mac", u.macText()})})},
                 {"name", u.name},
                 {"model", modelText(u)},
                 {"sw_version", joined(u.firmwareText(), u.firmwareType)}};
  json availability = json::array({json{{"topic", prefix + "/status"}},
                                   json{{"topic", base + "/availability"}}});
  auto doc = [&](const std::string& component, const std::string& object, json j) {
    j["unique_id"] = node + "_" + object;
    j["object_id"] = u.name + "_" + object;
    j["availability"] = availability;
    j["availability_mode"] = "all";
    j["device"] = device;
    out.push_back({discoveryPrefix + "/" + component + "/" + node + "/" + object + "/config",
                   dump(j), 1, true, true});
  };
  for (int ch = 0; ch < u.caps.inputs; ++ch) {
    std::string c = std::to_string(ch);
    doc("binary_sensor", "input" + c,
        {{"name", "Input " + c},
         {"state_topic", base + "/input/" + c},
         {"payload_on", "1"},
         {"payload_off", "0"}});
  }
  for (int ch = 0; ch < u.caps.outputs; ++ch) {
    std::string c = std::to_string(ch);
    doc("switch", "output" + c,
        {{"name", "Output " + c},
         {"state_topic", base + "/output/" + c},
         {"command_topic", base + "/output/" + c + "/set"},
         {"payload_on", "1"},
         {"payload_off", "0"},
         {"state_on", "1"},
         {"state_off", "0"}});
  }
  if (u.caps.pulseCount) {
    doc("sensor", "pulse_count",
        {{"name", "Pulse count"},
         {"state_topic", base + "/state"},
         {"value_template", "{{ value_json.pulse_count }}"},
         {"state_class", "total_increasing"}});
  }
  doc("sensor", "last_error",
      {{"name", "Last error"},
       {"state_topic", base + "/state"},
       {"value_template", "{{ value_json.error.code }}"},
       {"json_attributes_topic", base + "/state"},
       {"json_attributes_template", "{{ value_json.error | tojson }}"},
       {"entity_category", "diagnostic"}});
  return out;
}

}  // namespace gw::mqtt
