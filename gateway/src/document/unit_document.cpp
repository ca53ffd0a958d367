#include "document/unit_document.h"

#include "model/error_text.h"

namespace gw {

using nlohmann::json;

json errorJson(int code, const std::string& text, const std::string& call) {
  json e = json::object();
  e["code"] = code;
  e["text"] = text;
  e["text_en"] = code != 0 ? englishText(code) : "";
  e["call"] = call;
  return e;
}

json bitsJson(std::uint32_t value, int count) {
  json a = json::array();
  for (int i = 0; i < count && i < 32; ++i) a.push_back((value >> i) & 1u);
  return a;
}

namespace {

json knownOrNull(int value) { return value >= 0 ? json(value) : json(nullptr); }

}  // namespace

std::string stableText(const UnitSnapshot& u) {
  json j;
  j["name"] = u.name;
  j["position"] = u.position;
  j["modbus_unit"] = u.modbusUnit;
  j["way"] = u.way;
  j["address"] = u.address;
  j["state"] = stateName(u.state);
  j["online"] = u.online();
  j["connected"] = u.connected;
  j["error"] = errorJson(u.errorCode, u.errorText, u.errorCall);
  j["identified"] = u.identified;
  j["model"] = knownOrNull(u.model);
  j["id"] = knownOrNull(u.unitId);
  j["firmware"] = u.identified ? json(u.firmwareText()) : json(nullptr);
  j["firmware_type"] = u.identified ? json(u.firmwareType) : json(nullptr);
  j["ip"] = u.ip;
  j["mac"] = u.macText();
  json params = json::array();
  for (int p = 0; p < kParamCount; ++p) {
    if (u.caps.has(static_cast<Param>(p))) params.push_back(paramName(static_cast<Param>(p)));
  }
  j["caps"] = {{"inputs", u.caps.inputs},
               {"outputs", u.caps.outputs},
               {"pulse_count", u.caps.pulseCount},
               {"channel_counts", u.caps.channelCounts},
               {"parameters", params},
               {"firmware", u.caps.firmware}};
  j["inputs"] = bitsJson(u.inputs, u.caps.inputs);
  j["outputs"] = bitsJson(u.outputs, u.caps.outputs);
  j["pulse_count"] = u.caps.pulseCount ? json(u.pulseCount) : json(nullptr);
  json counts = json::array();
  for (int ch = 0; ch < u.caps.channelCounts && ch < 5; ++ch) counts.push_back(u.channelCounts[ch]);
  j["channel_counts"] = counts;
  j["version"] = u.version;
  // A unit's texts (its error, a name) may hold bytes that are not UTF-8:
  // they are replaced, never thrown on.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string readFields(const UnitSnapshot& u) {
  std::string t = "\"connects\":" + std::to_string(u.connects) +
                  ",\"exchanges\":" + std::to_string(u.exchanges) +
                  ",\"failures\":" + std::to_string(u.failures) + ",\"last_read\":";
  t += u.hasRead ? "\"" + u.lastReadIso() + "\"," : std::string("null,");
  return t;
}

namespace {

void appendTotal(const std::optional<std::uint64_t>& t, std::string* out) {
  *out += t ? std::to_string(*t) : std::string("null");
}

}  // namespace

void appendDocument(const UnitSnapshot& u, const std::string& readPart, const std::string& stable,
                    std::chrono::steady_clock::time_point now, const UnitTotals& totals,
                    std::string* out) {
  *out += "{\"age_ms\":";
  *out += u.hasRead ? std::to_string(u.ageMs(now)) : std::string("null");
  *out += ",\"pulse_total\":";
  appendTotal(u.caps.pulseCount ? totals.pulse : std::nullopt, out);
  *out += ",\"channel_totals\":[";
  for (int ch = 0; ch < u.caps.channelCounts && ch < kTotalChannels; ++ch) {
    if (ch) *out += ',';
    appendTotal(totals.channels[static_cast<std::size_t>(ch)], out);
  }
  *out += "],";
  *out += readPart;
  // The stable text is an object with at least its name: its members follow.
  out->append(stable, 1, std::string::npos);
}

}  // namespace gw
