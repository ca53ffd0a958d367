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

std::string count(int n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// "Model 0: 3 inputs, 5 outputs, pulse counting", as the device page shows it.
std::string modelName(const UnitSnapshot& u) {
  std::string t = "Model " + std::to_string(u.model);
  std::string sep = ": ";
  auto add = [&](const std::string& part) {
    t += sep + part;
    sep = ", ";
  };
  if (u.caps.inputs > 0) add(count(u.caps.inputs, "input"));
  if (u.caps.outputs > 0) add(count(u.caps.outputs, "output"));
  if (u.caps.pulseCount) add("pulse counting");
  return t;
}

// The object part of a Home Assistant entity id: lower-case letters, digits
// and single underscores, none at either end ("Press-1" -> "press_1").
std::string slug(const std::string& text) {
  std::string s;
  for (char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      keep = true;
    }
    if (keep) {
      s += c;
    } else if (!s.empty() && s.back() != '_') {
      s += '_';
    }
  }
  while (!s.empty() && s.back() == '_') s.pop_back();
  return s;
}

// The English error text as the last-error sensor's state (at most the 255
// characters a state may hold), "No error" while there is none.
const char* const kLastErrorTemplate =
    "{{ ((value_json.error.text_en or ('error ' ~ value_json.error.code)) "
    "if value_json.error.code else 'No error')[:255] }}";

}  // namespace

std::vector<Message> discovery(const UnitSnapshot& u, const std::string& prefix,
                               const std::string& discoveryPrefix) {
  std::vector<Message> out;
  if (!u.macKnown || !u.identified) return out;
  const std::string mac = u.macHex();
  const std::string node = "quorvex_" + mac;
  const std::string base = prefix + "/" + u.name;
  std::string entity = slug(u.name);
  if (entity.empty()) entity = node;
  json device = {{"identifiers", json::array({node})},
                 {"connections", json::array({json::array({"mac", u.macText()})})},
                 {"name", u.name},
                 {"manufacturer", "VORTX"},
                 {"model", modelName(u)},
                 {"model_id", std::to_string(u.model)},
                 {"sw_version", joined(u.firmwareText(), u.firmwareType)}};
  json origin = {{"name", "quorvex-gateway"}, {"sw_version", QVX_GW_VERSION}};
  json gatewayOnly = json::array({json{{"topic", prefix + "/status"}}});
  json gatewayAndUnit = json::array({json{{"topic", prefix + "/status"}},
                                     json{{"topic", base + "/availability"}}});
  // `ofUnit`: available while the gateway and the unit are (both online);
  // else while the gateway is.
  auto doc = [&](const std::string& component, const std::string& object, json j, bool ofUnit) {
    j["unique_id"] = node + "_" + object;
    j["default_entity_id"] = component + "." + entity + "_" + object;
    if (ofUnit) {
      j["availability"] = gatewayAndUnit;
      j["availability_mode"] = "all";
    } else {
      j["availability"] = gatewayOnly;
    }
    j["device"] = device;
    j["origin"] = origin;
    out.push_back({discoveryPrefix + "/" + component + "/" + node + "/" + object + "/config",
                   dump(j), 1, true, true});
  };
  for (int ch = 0; ch < u.caps.inputs; ++ch) {
    std::string c = std::to_string(ch);
    doc("binary_sensor", "input" + c,
        {{"name", "Input " + c},
         {"state_topic", base + "/input/" + c},
         {"payload_on", "1"},
         {"payload_off", "0"}},
        true);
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
         {"state_off", "0"}},
        true);
  }
  if (u.caps.pulseCount) {
    doc("sensor", "pulse_count",
        {{"name", "Pulse count"},
         {"state_topic", base + "/state"},
         {"value_template", "{{ value_json.pulse_count }}"},
         {"state_class", "total_increasing"}},
        true);
  }
  doc("sensor", "last_error",
      {{"name", "Last error"},
       {"state_topic", base + "/state"},
       {"value_template", kLastErrorTemplate},
       {"json_attributes_topic", base + "/state"},
       {"json_attributes_template", "{{ value_json.error | tojson }}"},
       {"entity_category", "diagnostic"}},
      false);
  return out;
}

}  // namespace gw::mqtt
