#include "mqtt/messages.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "model/caps.h"
#include "model/error_text.h"
#include "log/log.h"

namespace gw::mqtt {

namespace {

using nlohmann::json;

// Text that may hold bytes that are not UTF-8 (a payload, a unit's error
// text) is written with those bytes replaced, never thrown on.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) a++;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) b--;
  return s.substr(a, b - a);
}

}  // namespace

std::optional<CommandTopic> parseCommandTopic(const std::string& rest) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rest.find('/', start);
    parts.push_back(rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  CommandTopic t;
  if (parts.size() == 4 && parts[1] == "output" && parts[3] == "set") {
    t.kind = CommandTopic::Kind::Output;
    t.channel = parts[2];
    t.command = "output/" + parts[2] + "/set";
  } else if (parts.size() == 3 && parts[1] == "outputs" && parts[2] == "set") {
    t.kind = CommandTopic::Kind::Outputs;
    t.command = "outputs/set";
  } else if (parts.size() == 3 && parts[1] == "pulse" && parts[2] == "set") {
    t.kind = CommandTopic::Kind::Pulse;
    t.command = "pulse/set";
  } else {
    return std::nullopt;
  }
  t.unit = parts[0];
  return t;
}

Parsed parseCommand(const CommandTopic& t, const std::string& payloadRaw, const UnitSnapshot& u) {
  Parsed p;
  const std::string payload = trim(payloadRaw);
  const int outputs = u.caps.outputs;
  auto refuse = [&](std::string why) {
    p.ok = false;
    p.reason = std::move(why);
    return p;
  };
  switch (t.kind) {
    case CommandTopic::Kind::Output: {
      const std::string& c = t.channel;
      if (c.empty() || c.size() > 3 || !std::all_of(c.begin(), c.end(), [](char x) {
            return x >= '0' && x <= '9';
          })) {
        return refuse("channel \"" + log::clientText(c, 16) + "\" is not a number");
      }
      int ch = std::stoi(c);
      if (!u.identified) return refuse("the unit's model is not known yet (never connected)");
      if (ch >= outputs) {
        return refuse("channel " + std::to_string(ch) + " out of range: the unit has " +
                      std::to_string(outputs) + " output" + (outputs == 1 ? "" : "s"));
      }
      std::string v = lower(payload);
      bool on;
      if (v == "1" || v == "on") {
        on = true;
      } else if (v == "0" || v == "off") {
        on = false;
      } else if (v == "toggle") {
        on = ((u.outputs >> ch) & 1u) == 0;
      } else {
        return refuse("payload must be 0, 1, ON, OFF or toggle");
      }
      p.ok = true;
      p.command = Command::setOutput(ch, on);
      return p;
    }
    case CommandTopic::Kind::Outputs: {
      if (!u.identified) return refuse("the unit's model is not known yet (never connected)");
      if (outputs == 0) return refuse("the unit has no outputs");
      json j = json::parse(payload, nullptr, false);
      if (j.is_discarded()) return refuse("payload must be a JSON array of 0/1 or a bit number");
      const std::uint32_t all = u.caps.outputMask();
      if (j.is_array()) {
        if (j.empty() || static_cast<int>(j.size()) > outputs) {
          return refuse("array needs 1 to " + std::to_string(outputs) + " values (got " +
                        std::to_string(j.size()) + ")");
        }
        std::uint32_t value = 0;
        for (std::size_t k = 0; k < j.size(); ++k) {
          const json& e = j[k];
          int b;
          if (e.is_boolean()) {
            b = e.get<bool>() ? 1 : 0;
          } else if (e.is_number_integer() && (e.get<long long>() == 0 || e.get<long long>() == 1)) {
            b = static_cast<int>(e.get<long long>());
          } else {
            return refuse("array element " + std::to_string(k) + " is not 0 or 1");
          }
          value |= static_cast<std::uint32_t>(b) << k;
        }
        p.ok = true;
        p.command = Command::setOutputs(value, lowBits(static_cast<int>(j.size())));
        return p;
      }
      if (j.is_number_integer() || j.is_number_unsigned()) {
        long long v = j.get<long long>();
        if (v < 0 || v > static_cast<long long>(all)) {
          return refuse("bit number " + std::to_string(v) + " out of range 0.." +
                        std::to_string(all));
        }
        p.ok = true;
        p.command = Command::setOutputs(static_cast<std::uint32_t>(v), all);
        return p;
      }
      return refuse("payload must be a JSON array of 0/1 or a bit number");
    }
    case CommandTopic::Kind::Pulse: {
      std::string v = lower(payload);
      if (v != "on" && v != "off") return refuse("payload must be on or off");
      if (u.identified && !u.caps.pulseCount) return refuse("the unit's model has no pulse counting");
      p.ok = true;
      p.command = Command::pulse(v == "on");
      return p;
    }
  }
  return refuse("unknown command");
}

std::string resultJson(const std::string& command, const std::string& payload, bool ok,
                       const std::string& status, int code, const std::string& text) {
  json j;
  j["command"] = command;
  j["payload"] = payload.size() > 256 ? payload.substr(0, 256) : payload;
  j["ok"] = ok;
  j["status"] = status;
  j["code"] = code;
  j["text"] = text;
  // The gateway's own reasons (code 0) are English already.
  j["text_en"] = code != 0 ? englishText(code) : text;
  return dump(j);
}

}  // namespace gw::mqtt
