// What the MQTT side publishes and how it reads commands, without the
// client: topic names, when a unit's topics are published, and command
// payloads turned into engine commands (the state document is that of
// every side, document/unit_document.h; discovery documents: discovery.h).
//
//   <prefix>/status                     online / offline (the will)
//   <prefix>/<unit>/availability        online / offline
//   <prefix>/<unit>/state               the unit's JSON document
//   <prefix>/<unit>/input/<ch>          0 / 1
//   <prefix>/<unit>/output/<ch>         0 / 1
//   <prefix>/<unit>/total               the pulse count's total (the history's)
//   <prefix>/<unit>/output/<ch>/set     0, 1, ON, OFF, toggle
//   <prefix>/<unit>/outputs/set         [0,1,...] or a bit number
//   <prefix>/<unit>/pulse/set           on / off
//   <prefix>/<unit>/result              {"command","ok","code","text","text_en",...}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/image.h"
#include "port/commands.h"

namespace gw::mqtt {

// One retained (or not) message.
struct Message {
  std::string topic;
  std::string payload;
  int qos = 1;
  bool retain = true;
  // A level (state, availability, status, plain value, discovery): only the
  // newest one per topic matters. Results are not levels.
  bool level = true;
};

// Whether the unit counts as available: online (image/image.h).
inline bool available(const UnitSnapshot& u) { return u.online(); }

// Whether the unit's topics are published: once a read has told what the
// unit is and what it holds, or once it is known not to answer (offline, or
// failing before its first read). Before that a subscriber sees only the
// gateway's status, not a unit that seems to go offline and come back.
inline bool announced(const UnitSnapshot& u) {
  return u.hasRead || u.state == UnitState::Offline || u.state == UnitState::Failing;
}

// A command topic below <prefix>/, split: "<unit>/output/<ch>/set",
// "<unit>/outputs/set", "<unit>/pulse/set".
struct CommandTopic {
  enum class Kind { Output, Outputs, Pulse };
  Kind kind = Kind::Output;
  std::string unit;
  std::string channel;   // the <ch> level as sent (output only)
  std::string command;   // "output/2/set", "outputs/set", "pulse/set"
};
std::optional<CommandTopic> parseCommandTopic(const std::string& rest);

// A command topic and payload for a unit, checked against what the unit
// has: the engine command, or the reason it is refused. `toggle` needs the
// unit's outputs (from its snapshot).
struct Parsed {
  bool ok = false;
  Command command;
  std::string reason;   // when not ok
};
Parsed parseCommand(const CommandTopic& t, const std::string& payload, const UnitSnapshot& u);

// The result document: command, payload (its first 256 bytes), ok, status,
// code, text (a library's text for its codes, else the gateway's English
// reason) and text_en (English).
std::string resultJson(const std::string& command, const std::string& payload, bool ok,
                       const std::string& status, int code, const std::string& text);

}  // namespace gw::mqtt
